#include "rotated_set.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <string>

namespace vyrtool {
namespace {

// A name as a member of a rotated set: its BASE and its N, as the digits
// without leading zeros, so that any number of digits compares right.
struct Member {
    std::string base;
    std::string number; // empty: BASE itself
};

bool ends_with(const std::string &s, const char *tail)
{
    size_t n = strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

Member member_of(const char *name)
{
    std::string s = name;
    std::string bare = s;
    if (ends_with(bare, ".gz"))
        bare.resize(bare.size() - 3);
    else if (ends_with(bare, ".zst"))
        bare.resize(bare.size() - 4);
    size_t dot = bare.find_last_of('.');
    bool numbered = dot != std::string::npos && dot > 0 && dot + 1 < bare.size() && bare[dot - 1] != '/' &&
                    bare.find_first_not_of("0123456789", dot + 1) == std::string::npos;
    if (!numbered)
        return Member{s, ""}; // a compressed name without N is a BASE of its own
    std::string digits = bare.substr(dot + 1);
    digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size() - 1));
    return Member{bare.substr(0, dot), digits};
}

// Whether a is older than b in the same set: a higher N, and BASE newest.
bool older(const Member &a, const Member &b)
{
    if (a.number.empty() || b.number.empty())
        return !a.number.empty() && b.number.empty();
    if (a.number.size() != b.number.size())
        return a.number.size() > b.number.size();
    return a.number > b.number;
}

} // namespace

void put_in_history_order(std::vector<const char *> *files)
{
    std::vector<const char *> &f = *files;
    std::map<std::string, size_t> given;
    for (const char *name : f)
        given[name]++;
    std::vector<Member> m;
    std::vector<bool> in_set(f.size());
    for (size_t i = 0; i < f.size(); i++) {
        m.push_back(member_of(f[i]));
        in_set[i] = strcmp(f[i], "-") != 0 && given[f[i]] == 1;
    }
    std::vector<const char *> out;
    std::vector<bool> placed(f.size());
    for (size_t i = 0; i < f.size(); i++) {
        if (placed[i])
            continue;
        if (!in_set[i]) {
            out.push_back(f[i]);
            continue;
        }
        std::vector<size_t> set;
        for (size_t j = i; j < f.size(); j++)
            if (in_set[j] && !placed[j] && m[j].base == m[i].base)
                set.push_back(j);
        std::stable_sort(set.begin(), set.end(), [&m](size_t a, size_t b) { return older(m[a], m[b]); });
        for (size_t j : set) {
            out.push_back(f[j]);
            placed[j] = true;
        }
    }
    f = out;
}

} // namespace vyrtool
