#include "rotated_set.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <string>

namespace vyrtool {
namespace {

// A name as a member of a rotated set: its BASE, and for BASE.N its N as the
// digits without leading zeros (so that any number of digits compares
// right), or for BASE-DATE the date's text.
struct Member {
    std::string base;
    enum Kind { numbered, dated, newest } kind = newest; // newest: BASE itself
    std::string key; // N or DATE
};

bool ends_with(const std::string &s, const char *tail)
{
    size_t n = strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

bool only_chars(const std::string &s, size_t from, const char *chars)
{
    return from < s.size() && s.find_first_not_of(chars, from) == std::string::npos;
}

// Where the suffix starting with sep at the end of bare begins, if the part
// before it is a name (not empty, not a directory); npos if not.
size_t suffix_at(const std::string &bare, char sep)
{
    size_t at = bare.find_last_of(sep);
    return at != std::string::npos && at > 0 && bare[at - 1] != '/' ? at : std::string::npos;
}

Member member_of(const char *name)
{
    std::string s = name;
    std::string bare = s;
    if (ends_with(bare, ".gz"))
        bare.resize(bare.size() - 3);
    else if (ends_with(bare, ".zst"))
        bare.resize(bare.size() - 4);
    size_t dot = suffix_at(bare, '.');
    if (dot != std::string::npos && only_chars(bare, dot + 1, "0123456789")) {
        std::string digits = bare.substr(dot + 1);
        digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size() - 1));
        return Member{bare.substr(0, dot), Member::numbered, digits};
    }
    // logrotate's dateext: BASE-YYYYMMDD, and in other date formats more
    // digits, '-' or '_' after the date.
    size_t dash = bare.find('-', dot == std::string::npos ? 0 : dot);
    bool dated = dash != std::string::npos && dash > 0 && bare[dash - 1] != '/' && bare.size() >= dash + 9 &&
                 bare.find_first_not_of("0123456789", dash + 1) >= dash + 9 &&
                 (bare.size() == dash + 9 || only_chars(bare, dash + 9, "0123456789-_"));
    if (dated)
        return Member{bare.substr(0, dash), Member::dated, bare.substr(dash + 1)};
    return Member{s, Member::newest, ""}; // BASE.gz without N is a BASE of its own
}

// Whether a is older than b in the same set: BASE.N by a higher N, then
// BASE-DATE by an earlier date, and BASE newest.
bool older(const Member &a, const Member &b)
{
    if (a.kind != b.kind)
        return a.kind < b.kind;
    if (a.kind == Member::numbered && a.key.size() != b.key.size())
        return a.key.size() > b.key.size();
    if (a.kind == Member::numbered)
        return a.key > b.key;
    return a.key < b.key;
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
