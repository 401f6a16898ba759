/*
 * Matches descriptions byte for byte and turns a comma-separated list into type flags,
 * parse_type_number bounding each number before it indexes them.
 */
#include "record_filter.h"

#include <cstring>

namespace vyrbinlog {

bool RecordFilter::desc_listed(const Record &r) const
{
    // Lengths are compared first, so memcmp never reads past r.desc_len.
    for (const std::string &d : descs)
        if (d.size() == r.desc_len && memcmp(d.data(), r.desc, d.size()) == 0)
            return true;
    return false;
}

namespace {

bool parse_type_number(const std::string &s, uint64_t *v)
{
    // An empty item fails the whole list: "", "1,,7" and "1," are all refused.
    if (s.empty())
        return false;
    uint64_t r = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
        auto dgt = static_cast<unsigned>(c - '0');
        // Checked before multiplying, so r stays within 65535: after 6553, digit 5 passes (limit
        // 6553) but 6 fails (limit 6552).
        if (r > (65535 - dgt) / 10)
            return false;
        r = r * 10 + dgt;
    }
    *v = r;
    return true;
}

} // namespace

bool parse_type_list(const char *text, std::vector<bool> *types)
{
    if (types->empty())
        types->assign(65536, false);
    std::string list = text;
    size_t start = 0;
    for (;;) {
        size_t comma = list.find(',', start);
        std::string item = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        uint64_t v = 0;
        if (!parse_type_number(item, &v))
            return false;
        (*types)[v] = true;
        if (comma == std::string::npos)
            return true;
        start = comma + 1;
    }
}

} // namespace vyrbinlog
