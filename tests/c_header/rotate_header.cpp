// The same program as C++: the header must compile there too.
#include "rotate_header.c"
