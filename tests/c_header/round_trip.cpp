// The round-trip writer built as C++: the generated headers must compile and
// pack the same in both languages.
#include "round_trip.c"
