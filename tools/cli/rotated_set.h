// The files of a rotated log given in any order, as a shell glob sorts them
// (app.vbl app.vbl.1 app.vbl.10 app.vbl.2), put in the order of their
// history.
//
// BASE, BASE.N, BASE.N.gz and BASE.N.zst (N decimal digits, the same BASE as
// given, directory included) are one rotated set, read oldest first: the
// highest N first, BASE last; members with the same N keep the order given.
// The names of logrotate's dateext, BASE-DATE with or without .gz or .zst
// (DATE 8 digits, then any digits, '-' and '_'), are members too, by DATE
// after the numbered ones: a glob sorts them right but puts BASE first.
// The set takes the place of its first member in the list, and every other
// file keeps its place. A name given more than once is not taken into a
// set: each time it is given it stays where it is, as the user asked for it
// twice on purpose. "-" is never a member.
#pragma once

#include <vector>

namespace vyrtool {

void put_in_history_order(std::vector<const char *> *files);

} // namespace vyrtool
