// Boots and clocks through the real tool on crafted files: vyrbinlog boots,
// dump --boot N, dump --clock=corrected and the counts of check, over one
// file, a rotated set, several files merged and standard input; and on a
// file that threads of this process logged through the library.
#include "log_fixture.h"
#include "tool_run.h"

#include <atomic>
#include <thread>

#include <sched.h>

namespace vyrtest {
namespace {

constexpr uint64_t kT = 1700000000000ULL; // 2023-11-14T22:13:20.000Z

// Records of type 1 whose payload names them: 24 bytes each with a
// two-letter name, so record k of a file is at offset 24 k.
struct Log {
    LogBuilder b;
    Log &r(const std::string &name, uint64_t mono, uint64_t utc)
    {
        b.add(1, "", name, mono, utc);
        return *this;
    }
};

// The payload names of dump's short lines; "damage" for a damaged region.
Lines names(const std::string &out)
{
    Lines got;
    for (const std::string &l : lines(out)) {
        size_t at = l.find(" data \"");
        got.push_back(at == std::string::npos ? "damage" : l.substr(at + 7, l.size() - at - 8));
    }
    return got;
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class BootsTest : public ToolFixture {
protected:
    using Times = std::vector<std::pair<uint64_t, uint64_t>>; // mono, utc

    // The times dump --clock=corrected prints for records of these times.
    Lines corrected_times(const Times &records)
    {
        Log l;
        for (size_t i = 0; i < records.size(); i++)
            l.r("j" + std::to_string(i), records[i].first, records[i].second);
        std::string path = write_log("jumps.vbl", l.b.bytes);
        ToolRun r = run_tool({"dump", "--clock=corrected", path});
        EXPECT_EQ(r.status, 0) << r.err;
        Lines got;
        for (const std::string &line : lines(r.out)) {
            size_t sp = line.find(' ');
            got.push_back(line.substr(sp + 1, line.find(' ', sp + 1) - sp - 1));
        }
        return got;
    }
};

// Three boots in one file: the monotonic time goes back at a0 and at b0.
Log three_boots()
{
    Log l;
    l.r("x0", 1000, kT).r("x1", 2000, kT + 1000).r("x2", 3000, kT + 2000); // @0 @24 @48
    l.r("a0", 500, kT + 10000).r("a1", 1500, kT + 11000);                    // @72 @96
    l.r("b0", 100, kT + 20000);                                               // @120
    return l;
}

TEST_F(BootsTest, BootsListsEachBootOfAFile)
{
    std::string path = write_log("three.vbl", three_boots().b.bytes);
    ToolRun r = run_tool({"boots", path});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines(r.out),
              Lines({"BOOT  FROM LAST  FIRST  LAST  RECORDS  MONOTONIC         WALL CLOCK",
                     "   1         -2  @0     @48         3  1.000 .. 3.000 s  2023-11-14T22:13:20.000Z .. 2023-11-14T22:13:22.000Z",
                     "   2         -1  @72    @96         2  0.500 .. 1.500 s  2023-11-14T22:13:30.000Z .. 2023-11-14T22:13:31.000Z",
                     "   3          0  @120   @120        1  0.100 .. 0.100 s  2023-11-14T22:13:40.000Z .. 2023-11-14T22:13:40.000Z"}));

    r = run_tool({"boots", "-o", "json", path});
    EXPECT_EQ(r.status, 0);
    std::string f = "\"" + path + "\"";
    EXPECT_EQ(lines(r.out),
              Lines({"{\"boot\":1,\"boot_from_last\":-2,\"first_file\":" + f + ",\"first_offset\":0,\"last_file\":" + f +
                         ",\"last_offset\":48,\"records\":3,\"mono_first_ms\":1000,\"mono_last_ms\":3000,"
                         "\"utc_first_ms\":1700000000000,\"utc_first\":\"2023-11-14T22:13:20.000Z\","
                         "\"utc_last_ms\":1700000002000,\"utc_last\":\"2023-11-14T22:13:22.000Z\",\"clock_jumps\":0}",
                     "{\"boot\":2,\"boot_from_last\":-1,\"first_file\":" + f + ",\"first_offset\":72,\"last_file\":" + f +
                         ",\"last_offset\":96,\"records\":2,\"mono_first_ms\":500,\"mono_last_ms\":1500,"
                         "\"utc_first_ms\":1700000010000,\"utc_first\":\"2023-11-14T22:13:30.000Z\","
                         "\"utc_last_ms\":1700000011000,\"utc_last\":\"2023-11-14T22:13:31.000Z\",\"clock_jumps\":0}",
                     "{\"boot\":3,\"boot_from_last\":0,\"first_file\":" + f + ",\"first_offset\":120,\"last_file\":" + f +
                         ",\"last_offset\":120,\"records\":1,\"mono_first_ms\":100,\"mono_last_ms\":100,"
                         "\"utc_first_ms\":1700000020000,\"utc_first\":\"2023-11-14T22:13:40.000Z\","
                         "\"utc_last_ms\":1700000020000,\"utc_last\":\"2023-11-14T22:13:40.000Z\",\"clock_jumps\":0}"}));

    // The same monotonic time twice is not a new boot, nor is a record one
    // millisecond late on both clocks.
    Log same;
    same.r("s0", 700, kT).r("s1", 700, kT).r("s2", 699, kT - 1);
    std::string same_path = write_log("same.vbl", same.b.bytes);
    EXPECT_EQ(lines(run_tool({"boots", same_path}).out).size(), 2u);
    EXPECT_NE(run_tool({"check", same_path}).out.find(", 1 boot, 0 clock jumps\n"), std::string::npos);

    // No records, no boots: the header alone.
    std::string empty = write_log("empty.vbl", {});
    EXPECT_EQ(run_tool({"boots", empty}).out, "BOOT  FROM LAST  FIRST  LAST  RECORDS  MONOTONIC  WALL CLOCK\n");
    EXPECT_EQ(run_tool({"boots", "-o", "json", empty}).out, "");
}

// A rotated set is one history: app.vbl continues the boot that app.vbl.1
// ends with, and its own second boot is the history's third.
TEST_F(BootsTest, ARotatedSetIsOneHistory)
{
    Log old_part, new_part;
    old_part.r("x0", 1000, kT).r("x1", 2000, kT + 1000).r("a0", 100, kT + 5000).r("a1", 200, kT + 5100);
    new_part.r("a2", 300, kT + 5200).r("a3", 400, kT + 5300).r("b0", 50, kT + 9000);
    std::string p1 = write_log("app.vbl.1", old_part.b.bytes);
    std::string p0 = write_log("app.vbl", new_part.b.bytes);

    ToolRun r = run_tool({"boots", p1, p0});
    EXPECT_EQ(r.status, 0) << r.err;
    Lines got = lines(r.out);
    ASSERT_EQ(got.size(), 4u) << r.out;
    // FILE@OFFSET, padded to the longest.
    EXPECT_EQ(got[1].rfind("   1         -2  " + p1 + "@0   " + p1 + "@24        2  1.000 .. 2.000 s  ", 0), 0u) << got[1];
    EXPECT_EQ(got[2].rfind("   2         -1  " + p1 + "@48  " + p0 + "@24          4  0.100 .. 0.400 s  ", 0), 0u)
        << got[2];
    EXPECT_EQ(got[3].rfind("   3          0  " + p0 + "@48    " + p0 + "@48          1  0.050 .. 0.050 s  ", 0), 0u)
        << got[3];

    const struct {
        std::string boot;
        Lines want;
    } cases[] = {
        {"1", {"x0", "x1"}}, {"2", {"a0", "a1", "a2", "a3"}}, {"3", {"b0"}},
        {"0", {"b0"}},       {"-1", {"a0", "a1", "a2", "a3"}}, {"-2", {"x0", "x1"}},
    };
    for (const auto &c : cases) {
        ToolRun d = run_tool({"dump", "--boot", c.boot, p1, p0});
        EXPECT_EQ(d.status, 0) << c.boot << ": " << d.err;
        EXPECT_EQ(names(d.out), c.want) << c.boot;
    }
    // Several files: each line still names its file.
    EXPECT_EQ(lines(run_tool({"dump", "-b", "-1", "-n", "3", p1, p0}).out),
              Lines({p1 + ": @72 2023-11-14T22:13:25.100Z mono 200 type 1 desc \"\" data \"a1\"",
                     p0 + ": @0 2023-11-14T22:13:25.200Z mono 300 type 1 desc \"\" data \"a2\"",
                     p0 + ": @24 2023-11-14T22:13:25.300Z mono 400 type 1 desc \"\" data \"a3\""}));
    // A rotated set given the other way round is still read oldest first;
    // files outside a set go by the order given: the other way round, the
    // newer file's records start the history.
    EXPECT_EQ(names(run_tool({"dump", "--boot", "1", p0, p1}).out), Lines({"x0", "x1"}));
    std::string older = write_log("older.vbl", old_part.b.bytes);
    std::string newer = write_log("newer.vbl", new_part.b.bytes);
    EXPECT_EQ(names(run_tool({"dump", "--boot", "1", older, newer}).out), Lines({"x0", "x1"}));
    EXPECT_EQ(names(run_tool({"dump", "--boot", "1", newer, older}).out), Lines({"a2", "a3"}));
}

TEST_F(BootsTest, BootSelectsOneBootAndItsDamage)
{
    Log l = three_boots();
    // Garbage before the first record goes with boot 1; a record torn at
    // the end of boot 1 (before a0) goes with it too, as does the cut
    // record at the end of the file with the last boot.
    Bytes file = l.b.bytes;
    Bytes torn(l.b.bytes.begin(), l.b.bytes.begin() + 10);
    file.insert(file.begin() + static_cast<long>(l.b.offsets[3]), torn.begin(), torn.end());
    file.insert(file.begin(), {'j', 'u', 'n', 'k'});
    file.insert(file.end(), torn.begin(), torn.end());
    std::string path = write_log("damaged.vbl", file);

    const struct {
        std::vector<std::string> args;
        int status;
        Lines want;
    } cases[] = {
        {{"--boot", "1"}, 1, {"damage", "x0", "x1", "x2", "damage"}},
        {{"--boot=2"}, 0, {"a0", "a1"}},
        {{"-b3"}, 1, {"b0", "damage"}},
        {{"--boot", "0"}, 1, {"b0", "damage"}},
        {{"--boot", "-1"}, 0, {"a0", "a1"}},
        {{"--boot", "-2"}, 1, {"damage", "x0", "x1", "x2", "damage"}},
        // With the other options: filters, -n (the damage within its
        // window, as without --boot) and JSON.
        {{"--boot", "1", "-n", "1"}, 1, {"x2", "damage"}},
        {{"--boot", "1", "-n", "0"}, 0, {}},
        {{"--boot", "2", "--since", "2023-11-14T22:13:31Z"}, 0, {"a1"}},
        {{"--boot", "1", "--desc", "nothing"}, 1, {"damage", "damage"}},
        {{"--boot", "0", "--type", "2"}, 1, {"damage"}},
    };
    for (const auto &c : cases) {
        std::string name = testing::PrintToString(c.args);
        ToolRun r = run_tool(concat(concat({"dump"}, c.args), {path}));
        EXPECT_EQ(r.status, c.status) << name << ": " << r.err;
        EXPECT_EQ(names(r.out), c.want) << name;
        EXPECT_EQ(r.err, "") << name;
    }
    Lines json = lines(run_tool({"dump", "-o", "json", "--boot", "-1", path}).out);
    ASSERT_EQ(json.size(), 2u);
    EXPECT_EQ(json[0].rfind("{\"offset\":86,\"type\":1,\"mono_ms\":500,", 0), 0u) << json[0];
    EXPECT_EQ(json[1].rfind("{\"offset\":110,\"type\":1,\"mono_ms\":1500,", 0), 0u) << json[1];

    // A boot that is not there: nothing printed, and how many there are.
    for (const char *n : {"4", "-3", "9223372036854775807", "-9223372036854775808"}) {
        ToolRun r = run_tool({"dump", "--boot", n, path});
        EXPECT_EQ(r.status, 2) << n;
        EXPECT_EQ(r.out, "") << n;
        EXPECT_EQ(r.err, std::string("vyrbinlog: no boot ") + n + " (the file has 3 boots)\n");
    }
    std::string empty = write_log("empty.vbl", {});
    EXPECT_EQ(run_tool({"dump", "--boot", "1", empty, empty}).err, "vyrbinlog: no boot 1 (the files have 0 boots)\n");
    EXPECT_EQ(run_tool({"dump", "--boot", "2", empty, path}).err, "");
}

// Merged, the records of the boot come by wall-clock time; the boot itself
// is still found by the files in the order given. b0, of the next boot,
// whose clock started again from 1970, comes first by its time.
TEST_F(BootsTest, BootWithMerge)
{
    Log a, b;
    a.r("x0", 1000, kT).r("x1", 2000, kT + 1000).r("a0", 100, kT + 5000).r("a2", 1100, kT + 6000);
    b.r("a1", 1500, kT + 5500).r("b0", 50, 50);
    std::string pa = write_log("a.vbl", a.b.bytes);
    std::string pb = write_log("b.vbl", b.b.bytes);
    EXPECT_EQ(names(run_tool({"dump", "--merge", "--boot", "2", pa, pb}).out), Lines({"a0", "a1", "a2"}));
    EXPECT_EQ(names(run_tool({"dump", "--merge", "--boot", "-1", "-n", "2", pa, pb}).out), Lines({"a1", "a2"}));
    EXPECT_EQ(names(run_tool({"dump", "--merge", "--boot", "3", pa, pb}).out), Lines({"b0"}));
    EXPECT_EQ(names(run_tool({"dump", "--merge", "--boot", "1", pa, pb}).out), Lines({"x0", "x1"}));
}

TEST_F(BootsTest, StandardInputIsReadOnce)
{
    Log l = three_boots();
    Bytes file = l.b.bytes;
    file.insert(file.end(), {'z', 'z'});
    std::string path = write_log("stdin.vbl", file);

    ToolRun by_name = run_tool({"boots", path});
    ToolRun piped = run_tool_on_pipe({"boots", "-"}, file);
    EXPECT_EQ(piped.status, 1);
    EXPECT_EQ(by_name.status, 1);
    EXPECT_EQ(piped.out, by_name.out);
    EXPECT_NE(run_tool_on_pipe({"boots", "-o", "json", "-"}, file).out.find(",\"first_file\":\"-\",\"first_offset\":0,"),
              std::string::npos);

    // --boot N > 0 finds the boot as the records come, -n keeps its last.
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
             {"--boot", "1"}, {"--boot", "2"}, {"--boot", "3"}, {"--boot", "2", "-n", "1"}, {"-b", "3", "-n", "5"}}) {
        ToolRun want = run_tool(concat(concat({"dump"}, args), {path}));
        ToolRun got = run_tool_on_pipe(concat(concat({"dump"}, args), {"-"}), file);
        EXPECT_EQ(got.out, want.out) << testing::PrintToString(args);
        EXPECT_EQ(got.status, want.status) << testing::PrintToString(args);
        EXPECT_EQ(got.err, "");
    }
    ToolRun none = run_tool_on_pipe({"dump", "--boot", "4", "-"}, file);
    EXPECT_EQ(none.status, 2);
    EXPECT_EQ(none.out, "");
    EXPECT_EQ(none.err, "vyrbinlog: no boot 4 (the file has 3 boots)\n");

    // Counting from the last boot and the corrected clock look ahead.
    const struct {
        std::vector<std::string> args;
        std::string err;
    } refused[] = {
        {{"--boot", "0"}, "vyrbinlog: --boot 0 needs FILEs that can be read twice, not a pipe or standard input\n"},
        {{"--boot", "-1"}, "vyrbinlog: --boot -1 needs FILEs that can be read twice, not a pipe or standard input\n"},
        {{"--clock=corrected"},
         "vyrbinlog: --clock=corrected needs FILEs that can be read twice, not a pipe or standard input\n"},
        {{"--merge", "--boot", "1", path},
         "vyrbinlog: --boot with --merge needs FILEs that can be read twice, not a pipe or standard input\n"},
    };
    for (const auto &c : refused) {
        ToolRun r = run_tool_on_pipe(concat(concat({"dump"}, c.args), {"-"}), file);
        EXPECT_EQ(r.status, 2) << testing::PrintToString(c.args);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
}

// Standard input that holds damage and no record has no boot 1: nothing is
// printed, as for a file, though the damage comes before it is known that
// no record follows.
TEST_F(BootsTest, APipeWithoutRecordsHasNoBootToPrint)
{
    Log torn;
    torn.r("x0", 1000, kT);
    const Bytes inputs[] = {
        {'j', 'u', 'n', 'k', '!'},                                     // garbage
        Bytes(torn.b.bytes.begin(), torn.b.bytes.begin() + 10),        // a cut record
    };
    for (const Bytes &input : inputs) {
        for (const std::vector<std::string> &args :
             std::vector<std::vector<std::string>>{{"--boot", "1"}, {"--boot", "1", "-n", "3"}, {"-o", "json", "-b", "1"}}) {
            std::string path = write_log("damage.vbl", input);
            ToolRun from_file = run_tool(concat(concat({"dump"}, args), {path}));
            ToolRun piped = run_tool_on_pipe(concat(concat({"dump"}, args), {"-"}), input);
            for (const ToolRun &r : {from_file, piped}) {
                EXPECT_EQ(r.status, 2) << testing::PrintToString(args);
                EXPECT_EQ(r.out, "") << testing::PrintToString(args);
                EXPECT_EQ(r.err, "vyrbinlog: no boot 1 (the file has 0 boots)\n");
            }
        }
    }
}

// The step of the wall clock between two records against that of the
// monotonic clock: a jump is a difference of more than the threshold.
TEST_F(BootsTest, AJumpIsADifferenceAboveTheThreshold)
{
    const struct {
        int64_t difference; // wall-clock step minus monotonic step
        std::vector<std::string> args;
        int jumps;
    } cases[] = {
        {0, {}, 0},
        {2000, {}, 0},
        {2001, {}, 1},
        {-2000, {}, 0},
        {-2001, {}, 1},
        {-1000, {}, 0}, // the wall clock stood still
        {500, {"--jump-threshold", "500"}, 0},
        {501, {"--jump-threshold", "500"}, 1},
        {-501, {"--jump-threshold=500"}, 1},
        {1, {"--jump-threshold", "0"}, 1},
        {0, {"--jump-threshold", "0"}, 0},
        {4294967295, {"--jump-threshold", "4294967295"}, 0},
        {4294967296, {"--jump-threshold", "4294967295"}, 1},
    };
    for (const auto &c : cases) {
        Log l;
        l.r("p0", 10000, kT).r("p1", 11000, static_cast<uint64_t>(static_cast<int64_t>(kT) + 1000 + c.difference));
        std::string path = write_log("step.vbl", l.b.bytes);
        std::string name = std::to_string(c.difference) + " " + testing::PrintToString(c.args);
        std::string check = run_tool(concat(concat({"check"}, c.args), {path})).out;
        EXPECT_NE(check.find(c.jumps == 1 ? ", 1 boot, 1 clock jump\n" : ", 1 boot, 0 clock jumps\n"),
                  std::string::npos)
            << name << ": " << check;
        std::string boots = run_tool(concat(concat({"boots", "-o", "json"}, c.args), {path})).out;
        EXPECT_NE(boots.find(",\"clock_jumps\":" + std::to_string(c.jumps)), std::string::npos) << name << boots;
        if (c.jumps == 1) {
            std::string way = c.difference > 0 ? "forward" : "backward";
            EXPECT_NE(boots.find(",\"first_jump_file\":\"" + path + "\",\"first_jump_offset\":24,\"first_jump\":\"" + way +
                                 "\",\"first_jump_ms\":" + std::to_string(c.difference) + "}"),
                      std::string::npos)
                << name << boots;
        }
    }
}

// A device without a clock: 1970 until the network sets the time.
Log clock_set_forward()
{
    Log l;
    l.r("c0", 1000, 1000).r("c1", 2000, 2000);           // @0 @24: 1970-01-01T00:00:01Z, :02Z
    l.r("c2", 3000, kT + 3000).r("c3", 4000, kT + 4000); // @48 @72: set at mono 3000
    return l;
}

TEST_F(BootsTest, CorrectedClockEstimatesTheTimesBeforeAForwardJump)
{
    Bytes file = clock_set_forward().b.bytes;
    std::string path = write_log("set.vbl", file);

    ToolRun stored = run_tool({"dump", path});
    EXPECT_EQ(lines(stored.out)[0], "@0 1970-01-01T00:00:01.000Z mono 1000 type 1 desc \"\" data \"c0\"");
    ToolRun r = run_tool({"dump", "--clock=corrected", path});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines(r.out), Lines({"@0 ~2023-11-14T22:13:21.000Z mono 1000 type 1 desc \"\" data \"c0\"",
                                        "@24 ~2023-11-14T22:13:22.000Z mono 2000 type 1 desc \"\" data \"c1\"",
                                        "@48 2023-11-14T22:13:23.000Z mono 3000 type 1 desc \"\" data \"c2\"",
                                        "@72 2023-11-14T22:13:24.000Z mono 4000 type 1 desc \"\" data \"c3\""}));
    EXPECT_EQ(run_tool({"dump", "--clock", "stored", path}).out, stored.out);

    r = run_tool({"dump", "-o", "json", "--clock", "corrected", path});
    EXPECT_EQ(lines(r.out),
              Lines({"{\"offset\":0,\"type\":1,\"mono_ms\":1000,\"utc_ms\":1700000001000,\"utc\":\"2023-11-14T22:13:21.000Z\","
                     "\"desc\":\"\",\"data\":\"6330\",\"desc_text\":\"\",\"data_text\":\"c0\",\"utc_estimated\":true}",
                     "{\"offset\":24,\"type\":1,\"mono_ms\":2000,\"utc_ms\":1700000002000,\"utc\":\"2023-11-14T22:13:22.000Z\","
                     "\"desc\":\"\",\"data\":\"6331\",\"desc_text\":\"\",\"data_text\":\"c1\",\"utc_estimated\":true}",
                     "{\"offset\":48,\"type\":1,\"mono_ms\":3000,\"utc_ms\":1700000003000,\"utc\":\"2023-11-14T22:13:23.000Z\","
                     "\"desc\":\"\",\"data\":\"6332\",\"desc_text\":\"\",\"data_text\":\"c2\"}",
                     "{\"offset\":72,\"type\":1,\"mono_ms\":4000,\"utc_ms\":1700000004000,\"utc\":\"2023-11-14T22:13:24.000Z\","
                     "\"desc\":\"\",\"data\":\"6333\",\"desc_text\":\"\",\"data_text\":\"c3\"}"}));
    // The file keeps its stored times.
    EXPECT_EQ(read_file(path), file);

    // --since, --until and --merge go by the stored times.
    EXPECT_EQ(names(run_tool({"dump", "--clock=corrected", "--since", "2023-11-14", path}).out), Lines({"c2", "c3"}));
    EXPECT_EQ(names(run_tool({"dump", "--clock=corrected", "--until", "1970-01-02T00:00:00Z", path}).out),
              Lines({"c0", "c1"}));

    ToolRun boots = run_tool({"boots", path});
    EXPECT_EQ(lines(boots.out).at(1),
              "   1          0  @0     @72         4  1.000 .. 4.000 s  1970-01-01T00:00:01.000Z .. "
              "2023-11-14T22:13:24.000Z  clock jumped forward at @48");
}

// Which records each chain of jumps estimates, and with which offset.
TEST_F(BootsTest, CorrectedClockAcrossSeveralJumps)
{
    const struct {
        const char *what;
        Times records;
        Lines want; // "~T+S" estimated, "T+S" stored: S seconds after kT (E: after 1970)
    } cases[] = {
        // Two forward jumps in a row: the records before each take the
        // offset after the last one.
        {"forward twice", {{1000, 1000}, {2000, 100000}, {3000, kT + 3000}, {4000, kT + 4000}},
         {"~T+1", "~T+2", "T+3", "T+4"}},
        // A backward jump is reported, not corrected across: the records
        // before it keep their times.
        {"backward then forward", {{1000, kT + 1000}, {2000, 2000}, {3000, kT + 3000}, {4000, kT + 4000}},
         {"T+1", "~T+2", "T+3", "T+4"}},
        {"forward then backward", {{1000, 1000}, {2000, kT + 7000}, {3000, kT + 3000}, {4000, kT + 4000}},
         {"~T+6", "T+7", "T+3", "T+4"}},
        {"backward only", {{1000, kT + 9000}, {2000, kT + 10000}, {3000, kT + 3000}, {4000, kT + 4000}},
         {"T+9", "T+10", "T+3", "T+4"}},
        {"no jump", {{1000, kT + 1000}, {2000, kT + 2000}, {3000, kT + 3000}, {4000, kT + 4000}},
         {"T+1", "T+2", "T+3", "T+4"}},
        // The last record jumps: everything before it is estimated.
        {"at the end", {{1000, 1000}, {2000, 2000}, {3000, 3000}, {4000, kT + 4000}}, {"~T+1", "~T+2", "~T+3", "T+4"}},
        // The wall clock stood still while the monotonic one ran on (each
        // step just not a jump), then jumped: an estimate before 1970 is 1970.
        {"before 1970", {{1000, 1000}, {3000, 1000}, {5000, 1000}, {6000, 4001}}, {"~E+0", "~E+1", "~E+3", "E+4"}},
        // Each boot alone: the second boot's jump leaves the first alone
        // (the device was off for half a minute).
        {"two boots", {{1000, 1000}, {2000, 2000}, {500, 30000}, {1500, kT + 4000}}, {"E+1", "E+2", "~T+3", "T+4"}},
        // A record that took its times before the jump and reached the
        // file after it is estimated as the records before the jump; those
        // after the jump keep their times, late or not.
        {"late across the jump", {{1000, 1000}, {2000, 2000}, {3000, kT + 3000}, {2999, 2999}, {4000, kT + 4000}},
         {"~T+1", "~T+2", "T+3", "~T+2", "T+4"}},
        {"late on both sides",
         {{1000, 1000}, {3000, kT + 3000}, {3005, kT + 3005}, {2999, 2999}, {3002, kT + 3002}, {4000, kT + 4000}},
         {"~T+1", "T+3", "T+3", "~T+2", "T+3", "T+4"}},
        // One record whose wall clock was read 3 s late (a stop between its
        // readings) is no jump: nothing is estimated.
        {"a stop between a record's clocks", {{1000, kT + 1000}, {2000, kT + 5000}, {3000, kT + 3000}, {4000, kT + 4000}},
         {"T+1", "T+5", "T+3", "T+4"}},
        {"a stop between the clocks before a jump",
         {{1000, 1000}, {2000, 5000}, {3000, 3000}, {4000, kT + 4000}, {5000, kT + 5000}},
         {"~T+1", "~T+2", "~T+3", "T+4", "T+5"}},
    };
    auto shown = [](const std::string &t) {
        bool est = t[0] == '~';
        std::string iso = est ? t.substr(1) : t;
        std::string base = iso.compare(0, 4, "1970") == 0 ? "E" : "T";
        int secs = std::stoi(iso.substr(17, 2)) - (base == "T" ? 20 : 0);
        return (est ? "~" : "") + base + "+" + std::to_string(secs);
    };
    for (const auto &c : cases) {
        Lines got;
        for (const std::string &t : corrected_times(c.records))
            got.push_back(shown(t));
        EXPECT_EQ(got, c.want) << c.what;
    }
}

// A wall clock that was plausible before a forward jump was right: the jump
// is a suspend (the monotonic clock stood still while the device slept) and
// nothing is estimated. A clock that started from 1970 is corrected with
// the offset after its setting, also when the boot suspends later.
TEST_F(BootsTest, CorrectedClockLeavesAPlausibleClockAlone)
{
    constexpr uint64_t kNow = 1798761600000ULL; // 2027-01-01T00:00:00.000Z
    constexpr uint64_t kHour = 3600000;
    const struct {
        const char *what;
        Times records;
        Lines want; // the times dump --clock=corrected prints
        uint64_t jumps;
    } cases[] = {
        {"a suspend of an hour",
         {{1000, kNow + 1000}, {2000, kNow + 2000}, {3000, kNow + kHour + 3000}, {4000, kNow + kHour + 4000}},
         {"2027-01-01T00:00:01.000Z", "2027-01-01T00:00:02.000Z", "2027-01-01T01:00:03.000Z", "2027-01-01T01:00:04.000Z"},
         1},
        {"set from 1970", {{1000, 1000}, {2000, 2000}, {3000, kNow + 3000}, {4000, kNow + 4000}},
         {"~2027-01-01T00:00:01.000Z", "~2027-01-01T00:00:02.000Z", "2027-01-01T00:00:03.000Z", "2027-01-01T00:00:04.000Z"},
         1},
        {"set from 1970, then a suspend",
         {{1000, 1000}, {2000, kNow + 2000}, {3000, kNow + 3000}, {4000, kNow + kHour + 4000}, {5000, kNow + kHour + 5000}},
         {"~2027-01-01T00:00:01.000Z", "2027-01-01T00:00:02.000Z", "2027-01-01T00:00:03.000Z", "2027-01-01T01:00:04.000Z",
          "2027-01-01T01:00:05.000Z"},
         2},
        {"a suspend, then set from 1970",
         {{1000, 1000}, {2000, kHour + 2000}, {3000, kNow + 3000}, {4000, kNow + 4000}},
         {"~2027-01-01T00:00:01.000Z", "~2027-01-01T00:00:02.000Z", "2027-01-01T00:00:03.000Z", "2027-01-01T00:00:04.000Z"},
         2},
        // A record of another thread that took its times before the
        // suspend and reached the file after it: the suspend still ends
        // the correction, and the record after it keeps its time.
        {"set from 1970, then a suspend a late record crosses",
         {{1000, 1000}, {2000, kNow + 2000}, {3000, kNow + 3000}, {4000, kNow + kHour + 4000}, {3999, kNow + 3999},
          {5000, kNow + kHour + 5000}},
         {"~2027-01-01T00:00:01.000Z", "2027-01-01T00:00:02.000Z", "2027-01-01T00:00:03.000Z", "2027-01-01T01:00:04.000Z",
          "2027-01-01T00:00:03.999Z", "2027-01-01T01:00:05.000Z"},
         2},
        // A clock that starts from a date before the plausible one (an old
        // firmware's) is corrected, as one from 1970.
        {"set from 2026-11-30", {{1000, kNow - 32 * 86400000ULL}, {2000, kNow + 2000}},
         {"~2027-01-01T00:00:01.000Z", "2027-01-01T00:00:02.000Z"}, 1},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(corrected_times(c.records), c.want) << c.what;
        // The file corrected_times wrote.
        EXPECT_NE(run_tool({"check", dir.file("jumps.vbl")}).out.find(", 1 boot, " + std::to_string(c.jumps) + " clock jump"),
                  std::string::npos)
            << c.what;
    }
}

// A run before the jump that spans files, in a history of several boots:
// each boot is corrected alone, and --boot, -n and --merge go with it.
TEST_F(BootsTest, CorrectedClockOverARotatedSet)
{
    Log one, two;
    one.r("k0", 5000, kT - 60000).r("k1", 6000, kT - 59000); // boot 1, right all along
    one.r("c0", 1000, 1000);                                 // boot 2 starts in 1970
    two.r("c1", 2000, 2000).r("c2", 3000, kT + 3000).r("c3", 4000, kT + 4000);
    std::string p1 = write_log("app.vbl.1", one.b.bytes);
    std::string p0 = write_log("app.vbl", two.b.bytes);

    EXPECT_EQ(lines(run_tool({"dump", "--clock=corrected", p1, p0}).out),
              Lines({p1 + ": @0 2023-11-14T22:12:20.000Z mono 5000 type 1 desc \"\" data \"k0\"",
                     p1 + ": @24 2023-11-14T22:12:21.000Z mono 6000 type 1 desc \"\" data \"k1\"",
                     p1 + ": @48 ~2023-11-14T22:13:21.000Z mono 1000 type 1 desc \"\" data \"c0\"",
                     p0 + ": @0 ~2023-11-14T22:13:22.000Z mono 2000 type 1 desc \"\" data \"c1\"",
                     p0 + ": @24 2023-11-14T22:13:23.000Z mono 3000 type 1 desc \"\" data \"c2\"",
                     p0 + ": @48 2023-11-14T22:13:24.000Z mono 4000 type 1 desc \"\" data \"c3\""}));
    EXPECT_EQ(lines(run_tool({"dump", "--clock=corrected", "--boot", "0", "-n", "3", p1, p0}).out),
              Lines({p0 + ": @0 ~2023-11-14T22:13:22.000Z mono 2000 type 1 desc \"\" data \"c1\"",
                     p0 + ": @24 2023-11-14T22:13:23.000Z mono 3000 type 1 desc \"\" data \"c2\"",
                     p0 + ": @48 2023-11-14T22:13:24.000Z mono 4000 type 1 desc \"\" data \"c3\""}));
    // Merged by the stored times: the 1970 records come first.
    // Merged by the stored times: c1 of 1970 before k0, and each file in
    // its own order.
    Lines merged = lines(run_tool({"dump", "--merge", "--clock=corrected", "-o", "json", p1, p0}).out);
    ASSERT_EQ(merged.size(), 6u);
    EXPECT_NE(merged[0].find("\"utc_ms\":1700000002000,"), std::string::npos) << merged[0];
    EXPECT_NE(merged[0].find("\"data_text\":\"c1\",\"utc_estimated\":true,\"file\":\"" + p0 + "\"}"), std::string::npos)
        << merged[0];
    EXPECT_NE(merged[1].find("\"data_text\":\"k0\",\"file\""), std::string::npos) << merged[1];
    EXPECT_NE(merged[3].find("\"data_text\":\"c0\",\"utc_estimated\":true,\"file\":\"" + p1 + "\"}"), std::string::npos)
        << merged[3];
}

// Records of other threads that took their times before the record in
// front of them: the monotonic time steps back, and so does the wall clock,
// as the same two clocks stamped them. A reboot moves utc - mono: a clock
// that ran on through the downtime moves it ahead, one that starts again
// from 1970 moves it back.
TEST_F(BootsTest, LateRecordsOfOtherThreadsAreNotBoots)
{
    const struct {
        const char *what;
        Times records;
        uint64_t boots;
        uint64_t jumps;
    } cases[] = {
        {"1 ms late", {{5000, kT + 5000}, {5001, kT + 5001}, {5000, kT + 5000}, {5002, kT + 5002}}, 1, 0},
        // The two clocks cut to whole milliseconds apart.
        {"1 ms late, cut", {{5000, kT + 5001}, {5001, kT + 5001}, {5000, kT + 4999}}, 1, 0},
        {"a replacement's pause", {{5000, kT + 5000}, {5300, kT + 5300}, {5100, kT + 5100}, {5301, kT + 5301}}, 1, 0},
        {"9.9 s late", {{20000, kT + 20000}, {10100, kT + 10100}}, 1, 0},
        // Its wall clock read a while after its monotonic one (preempted
        // between the two).
        {"preempted between its clocks", {{5000, kT + 5000}, {5010, kT + 5010}, {5001, kT + 5011}, {5012, kT + 5012}}, 1, 0},
        {"the clock was stepped by 200 ms", {{5000, kT + 5000}, {5001, kT + 5201}, {5000, kT + 5000}, {5002, kT + 5202}}, 1, 0},
        {"the clock was stepped back by 200 ms", {{5000, kT + 5000}, {5001, kT + 4801}, {5000, kT + 5000}}, 1, 0},
        // Took its times before the clock was set and came after the first
        // record on the new clock: one jump, not a boot and two more jumps.
        {"late across a forward jump", {{3000, 3000}, {9000, 9000}, {9001, kT + 9001}, {9000, 9000}, {9002, kT + 9002}}, 1, 1},
        {"late across a backward jump",
         {{3000, kT + 3000}, {9000, kT + 9000}, {9001, 9001}, {9000, kT + 9000}, {9002, 9002}}, 1, 1},
        {"late across a jump, the same millisecond", {{9000, 9000}, {9001, kT + 9001}, {9001, 9001}, {9002, kT + 9002}}, 1, 1},
        {"late across a jump in a sparse log", {{1000, 1000}, {3000, kT + 3000}, {2999, 2999}, {4000, kT + 4000}}, 1, 1},
        // Reboots: the clock ran on while the device was off ...
        {"off for a minute", {{5000, kT + 5000}, {800, kT + 65800}}, 2, 0},
        {"off for 2 s", {{5000, kT + 5000}, {4000, kT + 11000}}, 2, 0},
        // A thread stopped between its monotonic and its wall-clock reading
        // (files of versions that read each clock once): the wall clock
        // read late by the stop. Its utc - mono, the boot's start as its
        // clocks tell it, is before the boot's latest wall-clock time: no
        // reboot on a clock that ran on started before the last record.
        {"stopped 3 s between its clocks, late", {{5000, kT + 5000}, {4000, kT + 7000}}, 1, 0},
        {"stopped 1.3 s between its clocks, behind a record of before the stop",
         {{5000, kT + 5000}, {5001, kT + 5001}, {5000, kT + 6300}, {6302, kT + 6302}}, 1, 0},
        // In order, a stop above the jump threshold: not a jump forward to
        // it and one back after it.
        {"stopped 3 s between its clocks, in order", {{5000, kT + 5000}, {5001, kT + 8001}, {8002, kT + 8002}}, 1, 0},
        {"stopped 3 s between its clocks, then a record of before the stop",
         {{5000, kT + 5000}, {5001, kT + 8001}, {5001, kT + 5001}, {8002, kT + 8002}}, 1, 0},
        {"stopped 3 s between its clocks, and one late on its clock",
         {{5000, kT + 5000}, {5001, kT + 8001}, {4900, kT + 7900}, {8002, kT + 8002}}, 1, 0},
        // Two records on the jump's clock are a jump, and so is the step
        // back after them.
        {"two records on a clock 3 s ahead", {{5000, kT + 5000}, {5001, kT + 8001}, {5002, kT + 8002}, {8003, kT + 8003}},
         1, 2},
        // A stop longer than the device had been up when it took its
        // monotonic time is still taken for a reboot.
        {"stopped longer than the uptime", {{500, kT + 500}, {600, kT + 600}, {500, kT + 2600}}, 2, 0},
        // ... or started again from 1970, or from the time it was set to
        // before the jump.
        {"the clock was lost", {{5000, kT + 5000}, {4000, 4000}}, 2, 0},
        {"the clock was lost again", {{1000, 1000}, {2000, kT + 2000}, {5000, kT + 5000}, {900, 900}}, 2, 1},
        // A clock that starts from the same time at every boot: only a
        // step back of more than 10 s tells.
        {"the same clock at every boot", {{20001, 20001}, {10000, 10000}}, 2, 0},
        {"the same clock, 10 s", {{20000, 20000}, {10000, 10000}}, 1, 0},
    };
    for (const auto &c : cases) {
        Log l;
        for (size_t i = 0; i < c.records.size(); i++)
            l.r("l" + std::to_string(i), c.records[i].first, c.records[i].second);
        std::string path = write_log("late.vbl", l.b.bytes);
        std::string want = ", " + std::to_string(c.boots) + (c.boots == 1 ? " boot, " : " boots, ") +
                           std::to_string(c.jumps) + (c.jumps == 1 ? " clock jump\n" : " clock jumps\n");
        std::string check = run_tool({"check", path}).out;
        EXPECT_NE(check.find(want), std::string::npos) << c.what << ": " << check;
        ToolRun boots = run_tool({"boots", "-o", "json", path});
        EXPECT_EQ(lines(boots.out).size(), c.boots) << c.what << "\n" << boots.out;
        uint64_t jumps = 0;
        for (const std::string &b : lines(boots.out))
            jumps += static_cast<uint64_t>(std::stoul(b.substr(b.find("\"clock_jumps\":") + 14)));
        EXPECT_EQ(jumps, c.jumps) << c.what << "\n" << boots.out;
        // Boot 1 holds every record, or all but the last, which rebooted.
        EXPECT_EQ(lines(run_tool({"dump", "--boot", "1", path}).out).size(), c.records.size() + 1 - c.boots) << c.what;
    }
}

TEST_F(BootsTest, CheckCountsBootsAndJumpsPerFile)
{
    Log one, two;
    // Boot 1 with its clock set forward, then set back; boot 2 unchanged.
    one.r("x0", 1000, 1000).r("x1", 2000, kT + 2000).r("x2", 3000, kT - 7000).r("a0", 500, kT + 20000);
    // Each FILE alone: this one's first record starts a boot of its own.
    two.r("a1", 600, kT + 20100);
    Bytes bytes = one.b.bytes;
    bytes.insert(bytes.end(), {'z', 'z', 'z'});
    std::string p1 = write_log("one.vbl", bytes);
    std::string p2 = write_log("two.vbl", two.b.bytes);
    std::string p0 = write_log("empty.vbl", {});

    ToolRun r = run_tool({"check", p1, p2, p0});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(lines(r.out),
              Lines({p1 + ": 4 records, 1 damaged region (3 bytes), 1970-01-01T00:00:01.000Z .. 2023-11-14T22:13:40.000Z, "
                          "2 boots, 2 clock jumps",
                     p2 + ": 1 record, 0 damaged regions (0 bytes), 2023-11-14T22:13:40.100Z .. 2023-11-14T22:13:40.100Z, "
                          "1 boot, 0 clock jumps",
                     p0 + ": 0 records, 0 damaged regions (0 bytes), 0 boots, 0 clock jumps"}));
    r = run_tool({"check", "-o", "json", "--jump-threshold", "9000", p1, p0});
    EXPECT_EQ(lines(r.out),
              Lines({"{\"file\":\"" + p1 + "\",\"records\":4,\"bytes\":96,\"damaged_regions\":1,\"damaged_bytes\":3,"
                     "\"first_utc\":\"1970-01-01T00:00:01.000Z\",\"last_utc\":\"2023-11-14T22:13:40.000Z\",\"boots\":2,"
                     "\"clock_jumps\":2}",
                     "{\"file\":\"" + p0 + "\",\"records\":0,\"bytes\":0,\"damaged_regions\":0,\"damaged_bytes\":0,"
                     "\"first_utc\":\"-\",\"last_utc\":\"-\",\"boots\":0,\"clock_jumps\":0}"}));
    // Above the backward step, only the forward one is a jump.
    EXPECT_NE(run_tool({"check", "--jump-threshold", "10000", p1}).out.find(", 2 boots, 1 clock jump\n"),
              std::string::npos);
}

TEST_F(BootsTest, CheckCountsSchemaMismatches)
{
    std::string schema = dir.file("types.schema");
    const std::string text = "type 7 temp: sensor u8, celsius f32\ntype 8 flag: on bool\n";
    write_file(schema, Bytes(text.begin(), text.end()));
    LogBuilder b;
    b.add(7, "", std::string("\x03\x00\x00\xac\x41", 5), 1, kT);     // fits
    b.add(7, "", std::string("\x03\x00\x00", 3), 2, kT);             // short
    b.add(7, "", std::string("\x03\x00\x00\xac\x41\x00", 6), 3, kT); // long
    b.add(8, "", std::string("\x02", 1), 4, kT);                     // bad bool
    b.add(9, "", "no type of the schema", 5, kT);                    // not a mismatch
    std::string path = write_log("typed.vbl", b.bytes);

    EXPECT_EQ(run_tool({"check", "--schema", schema, path}).out,
              path + ": 5 records, 0 damaged regions (0 bytes), 2023-11-14T22:13:20.000Z .. 2023-11-14T22:13:20.000Z, "
                     "1 boot, 0 clock jumps, 3 schema mismatches\n");
    ToolRun json = run_tool({"check", "-o", "json", "--schema=" + schema, path});
    EXPECT_EQ(json.status, 0); // a mismatch is not damage
    EXPECT_NE(json.out.find(",\"boots\":1,\"clock_jumps\":0,\"schema_mismatches\":3}\n"), std::string::npos) << json.out;
    EXPECT_EQ(run_tool({"check", "-o", "json", path}).out.find("schema_mismatches"), std::string::npos);
}

// A schema's boot marker: records of its type carry the kernel's boot id,
// and a change of id is a reboot whatever the times say.
class BootMarkerTest : public ToolFixture {
protected:
    const std::string schema = BOOT_MARKER_SCHEMA; // note: n u32; started: the marker
    static std::string id(char c) { return std::string(16, c); }
    static std::string id_text(char c)
    {
        char h[3];
        snprintf(h, sizeof h, "%02x", static_cast<unsigned char>(c));
        std::string t;
        for (int i = 0; i < 16; i++)
            t += std::string(h) + (i == 3 || i == 5 || i == 7 || i == 9 ? "-" : "");
        return t;
    }
    struct Marked {
        LogBuilder b;
        Marked &marker(char c, uint64_t mono, uint64_t utc)
        {
            b.add(2, "boot", id(c), mono, utc);
            return *this;
        }
        Marked &note(uint64_t mono, uint64_t utc)
        {
            b.add(1, "", std::string(4, '\0'), mono, utc);
            return *this;
        }
    };
    // The boot ids boots finds, "-" for a boot without one.
    Lines boot_ids(const std::string &path, const std::vector<std::string> &schema_args)
    {
        std::vector<std::string> args = {"boots", "-o", "json"};
        args.insert(args.end(), schema_args.begin(), schema_args.end());
        args.push_back(path);
        ToolRun r = run_tool(args);
        EXPECT_EQ(r.status, 0) << r.err;
        Lines ids;
        for (const std::string &l : lines(r.out)) {
            size_t at = l.find("\"boot_id\":\"");
            ids.push_back(at == std::string::npos ? "-" : l.substr(at + 11, 36));
        }
        return ids;
    }
};

// The function of the header made from the schema logs the boot id the
// kernel gives, as 16 bytes; the tool shows it as the kernel writes it.
TEST_F(BootMarkerTest, TheHeadersMarkerLogsTheKernelsBootId)
{
    std::string path = dir.file("marked.vbl");
    ToolRun w = run_program(BOOT_MARKER_WRITER, {path});
    ASSERT_EQ(w.status, 0) << w.err;
    Bytes kernel = read_file("/proc/sys/kernel/random/boot_id");
    ASSERT_EQ(kernel.size(), 37u);
    std::string want(kernel.begin(), kernel.end() - 1);
    EXPECT_EQ(boot_ids(path, {"--schema", schema}), Lines({want}));
    EXPECT_EQ(boot_ids(path, {"--schema="}), Lines({"-"}));
    // The schema listed names its marker.
    EXPECT_EQ(lines(run_tool({"schema", schema}).out).back(), "bootmarker started");
    // The marker's reader includes <unistd.h>: a parameter may not shadow
    // its variables.
    std::string shadow = dir.file("shadow.schema");
    const std::string text = "type 1 opts: optind u8\ntype 2 started: id bytes[16]\nbootmarker started\n";
    write_file(shadow, Bytes(text.begin(), text.end()));
    ToolRun refused = run_tool({"schema", "--c-header", shadow});
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find(":1: the field name 'optind' of type 'opts' is a name of <unistd.h>"), std::string::npos)
        << refused.err;
    std::vector<Record> recs = parse_log(read_file(path));
    ASSERT_EQ(recs.size(), 3u);
    std::string hex;
    for (uint8_t b : recs[0].data) {
        char h[3];
        snprintf(h, sizeof h, "%02x", b);
        hex += h;
    }
    EXPECT_EQ(hex, want.substr(0, 8) + want.substr(9, 4) + want.substr(14, 4) + want.substr(19, 4) + want.substr(24));
}

// The device logs up to mono 5 s, is off for an hour with a battery-backed
// clock, and logs again from mono 40 s: the monotonic time does not go
// back. The times alone see one boot whose clock jumped forward, and the
// corrected clock moves the first boot's times by an hour; the markers
// tell two boots, and nothing is corrected.
TEST_F(BootMarkerTest, AMarkerTellsARebootTheTimesCannot)
{
    constexpr uint64_t kHour = 3600000;
    Marked m;
    m.marker('a', 1000, kT + 1000).note(3000, kT + 3000).note(5000, kT + 5000);
    m.marker('b', 40000, kT + 5000 + kHour + 40000).note(41000, kT + 5000 + kHour + 41000);
    std::string path = write_log("rebooted.vbl", m.b.bytes);

    EXPECT_EQ(boot_ids(path, {"--schema="}), Lines({"-"}));
    EXPECT_NE(run_tool({"check", "--schema=", path}).out.find(", 1 boot, 1 clock jump\n"), std::string::npos);
    std::string guessed = run_tool({"dump", "--schema=", "--clock=corrected", path}).out;
    EXPECT_EQ(lines(guessed).at(0).rfind("@0 ~2023-11-14T23:13:", 0), 0u) << guessed;

    EXPECT_EQ(boot_ids(path, {"--schema", schema}), Lines({id_text('a'), id_text('b')}));
    EXPECT_NE(run_tool({"check", "--schema", schema, path}).out.find(", 2 boots, 0 clock jumps, 0 schema mismatches\n"),
              std::string::npos);
    ToolRun fixed = run_tool({"dump", "--schema", schema, "--clock=corrected", path});
    EXPECT_EQ(fixed.out, run_tool({"dump", "--schema", schema, path}).out);
    EXPECT_EQ(fixed.out.find('~'), std::string::npos) << fixed.out;
    EXPECT_EQ(lines(run_tool({"dump", "--schema", schema, "--boot", "2", path}).out).size(), 2u);
    // On a pipe too, found as the records come.
    EXPECT_EQ(lines(run_tool_on_pipe({"dump", "--schema", schema, "--boot", "2", "-"}, m.b.bytes).out).size(), 2u);
    // The table names the boot ids.
    Lines table = lines(run_tool({"boots", "--schema", schema, path}).out);
    ASSERT_EQ(table.size(), 3u);
    EXPECT_EQ(table[2].substr(table[2].size() - 46), "  boot id " + id_text('b'));
}

// Which boots the markers make, against the times alone.
TEST_F(BootMarkerTest, MarkersDecideAtEveryMarker)
{
    const struct {
        const char *what;
        Marked log;
        Lines guessed; // boot ids without the schema: "-" each boot
        Lines marked;
    } cases[] = {
        // A second start of the program in the same boot, its clock times
        // looking like a reboot (10 s back, the clock as before): one boot.
        {"the same id", Marked().marker('a', 1000, kT + 1000).note(50000, kT + 50000).marker('a', 20000, kT + 20000),
         {"-", "-"}, {id_text('a')}},
        // Records before the first marker are its boot's, when the times
        // say so.
        {"records before the marker", Marked().note(100, kT + 100).marker('a', 200, kT + 200).note(300, kT + 300),
         {"-"}, {id_text('a')}},
        // A reboot the times find takes the id of its first marker.
        {"a reboot, then its marker",
         Marked().marker('a', 1000, kT + 1000).note(2000, kT + 2000).note(500, kT + 90000).marker('b', 600, kT + 90100),
         {"-", "-"}, {id_text('a'), id_text('b')}},
        // A record whose wall clock was read 1.3 s late (a stop between its
        // two readings), behind one stamped before the stop: one boot.
        {"a stop between a record's clocks",
         Marked().marker('a', 1000, kT + 1000).note(5000, kT + 5000).note(5001, kT + 5001).note(5000, kT + 6300),
         {"-"}, {id_text('a')}},
        // Another id where the times see a late record.
        {"another id, late", Marked().marker('a', 1000, kT + 1000).note(2000, kT + 2000).marker('b', 1999, kT + 1999),
         {"-"}, {id_text('a'), id_text('b')}},
    };
    for (const auto &c : cases) {
        std::string path = write_log("cases.vbl", c.log.b.bytes);
        EXPECT_EQ(boot_ids(path, {"--schema="}), c.guessed) << c.what;
        EXPECT_EQ(boot_ids(path, {"--schema", schema}), c.marked) << c.what;
        std::string check = run_tool({"check", "--schema", schema, path}).out;
        EXPECT_NE(check.find(", " + std::to_string(c.marked.size()) + (c.marked.size() == 1 ? " boot, " : " boots, ")),
                  std::string::npos)
            << c.what << ": " << check;
    }
}

// The first n CPUs this process may run on; all of them for n = 0.
cpu_set_t first_cpus(const cpu_set_t &all, int n)
{
    cpu_set_t use;
    CPU_ZERO(&use);
    int taken = 0;
    for (int c = 0; c < CPU_SETSIZE && (n == 0 || taken < n); c++) {
        if (CPU_ISSET(c, &all)) {
            CPU_SET(c, &use);
            taken++;
        }
    }
    return use;
}

// How often the monotonic time steps back from one record to the next.
uint64_t steps_back(const std::string &path)
{
    Bytes bytes = read_file(path);
    std::vector<Record> recs = parse_log(bytes);
    uint64_t n = 0;
    for (size_t i = 1; i < recs.size(); i++)
        n += recs[i].mono_ms < recs[i - 1].mono_ms;
    return n;
}

// Threads of one process push into one file through the library, which is
// rotated half-way (renamed to .1 and a new file selected: the 200 ms
// pause). Each push takes its times before it gets the log's mutex, so
// records reach the file in another order than they were stamped: the
// monotonic time steps back, hundreds of times, in one boot, also across
// the two files of the rotated set. Run on 2 cores (as on a small device)
// and on all of them.
class ThreadsTest : public ToolFixture, public testing::WithParamInterface<int> {};

TEST_P(ThreadsTest, ThreadsOfOneProcessLogOneBoot)
{
    ASSERT_FRESH_PROCESS();
    constexpr int kThreads = 8;
    const int kRecords = emulated() ? 5000 : 50000; // an emulator is slower
    cpu_set_t saved;
    ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
    cpu_set_t use = first_cpus(saved, GetParam());
    ASSERT_EQ(sched_setaffinity(0, sizeof use, &use), 0) << strerror(errno);
    std::string path = dir.file("threads.vbl");
    std::string rotated = path + ".1";
    ASSERT_EQ(vyrbinlog_setfile(path.c_str()), 0);
    // The test is only worth its name when the file holds records out of
    // order: rounds are added until it does (one is almost always enough).
    uint64_t back = 0;
    for (int round = 0; round < 20 && back == 0; round++) {
        std::atomic<int> pushed{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; t++) {
            threads.emplace_back([t, kRecords, &pushed] {
                const binlog_type type = {static_cast<uint16_t>(t + 1), "", 0};
                char data[12] = {0};
                for (int k = 0; k < kRecords; k++) {
                    memcpy(data, &k, sizeof k);
                    if (vyrbinlog_push(&type, data, sizeof data) > 0)
                        pushed.fetch_add(1, std::memory_order_relaxed);
                }
            });
        }
        while (pushed.load(std::memory_order_relaxed) < kThreads * kRecords / 2)
            std::this_thread::yield();
        // The first round rotates; a later one replaces the file by itself.
        if (round == 0) {
            EXPECT_EQ(rename(path.c_str(), rotated.c_str()), 0);
        }
        EXPECT_EQ(vyrbinlog_setfile(path.c_str()), 0);
        for (std::thread &t : threads)
            t.join();
        ASSERT_EQ(pushed.load(), kThreads * kRecords);
        back = steps_back(rotated) + steps_back(path);
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
    ASSERT_GT(back, 0u) << "no record came late in 20 rounds";

    // check: each file alone; boots, dump: the rotated set as one history.
    for (const std::string &p : {rotated, path}) {
        std::string check = run_tool({"check", p}).out;
        EXPECT_NE(check.find(", 1 boot, "), std::string::npos) << back << " steps back: " << check;
    }
    ToolRun boots = run_tool({"boots", "-o", "json", rotated, path});
    EXPECT_EQ(boots.status, 0) << boots.err;
    EXPECT_EQ(lines(boots.out).size(), 1u) << boots.out;
    // Boot 1 runs to the end of the set, and there is no other.
    ToolRun last = run_tool({"dump", "--boot", "1", "-n", "1", rotated, path});
    ToolRun all_last = run_tool({"dump", "-n", "1", rotated, path});
    EXPECT_EQ(last.out, all_last.out);
    EXPECT_EQ(run_tool({"dump", "--boot", "2", rotated, path}).err, "vyrbinlog: no boot 2 (the files have 1 boot)\n");
}

INSTANTIATE_TEST_SUITE_P(Cores, ThreadsTest, testing::Values(2, 0),
                         [](const testing::TestParamInfo<int> &p) {
                             return p.param == 0 ? std::string("AllCores") : std::to_string(p.param) + "Cores";
                         });

} // namespace
} // namespace vyrtest
