/*
 * Calls that do not match the schema's fields, one per CASE: each must fail
 * to compile, as C and as C++. CASE 0 is the matching call, which must
 * compile, so that a failure is the call's and not the setup's.
 */
#include "every_type.h"

struct not_a_number {
    int v;
};

int main(void)
{
    static const uint8_t raw[4] = {0};
    static const char text[4] = "abc";
    static const int numbers[2] = {0};
    struct not_a_number s = {0};
    (void)raw;
    (void)text;
    (void)numbers;
    (void)s;
#if CASE == 0
    return log_fixed(raw, text) + log_texts(text, text, text) + log_floats(1.0f, 2.0, 3.0f, 4.0);
#elif CASE == 1
    return log_fixed(raw); /* a field missing */
#elif CASE == 2
    return log_fixed(raw, text, 1); /* a field too many */
#elif CASE == 3
    return log_texts(numbers, text, text); /* int * for a cstring */
#elif CASE == 4
    return log_fixed(text, text); /* char * for bytes[4] */
#elif CASE == 5
    return log_floats(s, 2.0, 3.0f, 4.0); /* a struct for an f32 */
#elif CASE == 6
    return log_flags(text, 0); /* a pointer for a bool */
#elif CASE == 7
    return log_heartbeat(1); /* a field for a type without any */
#endif
}
