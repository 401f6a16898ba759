// The vyrbinlog command-line tool run as a real process: exit codes, formats,
// filters, following a growing, truncated or replaced file, cursor files,
// standard input and failing output; the command line, several files,
// text, times and summaries.
#include "log_fixture.h"
#include "test_util.h"
#include "tool_process.h"
#include "tool_run.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <sstream>

#include <poll.h>
#include <sys/wait.h>

namespace vyrtest {
namespace {

// Builds small logs in memory, damages, cuts, replaces or extends them on disk, and compares the
// tool's status, output and messages with literal expectations. One-shot cases go through run_tool
// or run_with_input, which return once the tool has ended; following cases hold a running process,
// read the lines it owes, and then change the file, so that it is known how far the tool had read.
// Helpers such as short_briefs and JsonObject reduce output to what a case is about. Many expected
// offsets rest on one size: a record without description and with one to four data bytes takes 24
// bytes.
class ToolTest : public ToolFixture {};

// Pins the exact JSON text, key order included, by comparing the raw output instead of parsing it.
// The description "AB" has a desc_text key because it is printable, while the data 01 02 03 has
// its hex form and no data_text.
TEST_F(ToolTest, JsonOfTheWorkedExample)
{
    LogBuilder b;
    b.add(7, "AB", std::string("\x01\x02\x03", 3), 12345678, 1700000000123ULL);
    Bytes damaged = b.bytes;
    // One stray byte after the 28-byte record is the start of a record that never continues, so it
    // is reported at offset 28 as truncated with length 1, and the status becomes 1 although the
    // record before it is printed whole.
    damaged.push_back(0x56);
    std::string path = write_log("ex.vbl", damaged);

    ToolRun r = run_tool({"dump", "-o", "json", path});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out,
              "{\"offset\":0,\"type\":7,\"mono_ms\":12345678,\"utc_ms\":1700000000123,\"utc\":\"2023-11-14T22:13:20.123Z\","
              "\"desc\":\"4142\",\"data\":\"010203\",\"desc_text\":\"AB\"}\n"
              "{\"offset\":28,\"damage\":\"truncated\",\"length\":1}\n");
}

TEST_F(ToolTest, ShortFormatNeverPrintsControlBytes)
{
    LogBuilder b;
    // Quotes and a newline are still shown as text with C escapes, but the escape sequence in the
    // next record turns its whole data field into hex. The second record is expected at 36: 4
    // description bytes and 9 data bytes make 13, padded to 16, after 20 bytes of fixed parts.
    b.add(1, "text", "say \"hi\"\n", 5, 1700000000123ULL);
    b.add(2, "", std::string("\x1b[2J\x01", 5), 6, 1700000000124ULL);
    ToolRun r = run_tool({"dump", write_log("s.vbl", b.bytes)});
    EXPECT_EQ(r.status, 0);
    std::vector<std::string> l = lines(r.out);
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[0], "@0 2023-11-14T22:13:20.123Z mono 5 type 1 desc \"text\" data \"say \\\"hi\\\"\\n\"");
    EXPECT_EQ(l[1], "@36 2023-11-14T22:13:20.124Z mono 6 type 2 desc \"\" data 1b5b324a01");
    for (char c : r.out)
        EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7f)) << "raw byte " << static_cast<int>(c);
}

// The filters choose records, never damage; -n N shows the damage inside
// its window only: after the oldest of the last N records, or all of it when
// fewer than N records pass.
TEST_F(ToolTest, FiltersSelectRecordsAndLastNShowsTheDamageInItsWindow)
{
    LogBuilder b;
    // Types repeat 0, 1, 2 and times are one second apart, so type 0 is records 0, 3, 6 and 9, and
    // a time bound falls exactly on a record. The data is the record's number, which makes the
    // expected lists readable.
    for (unsigned i = 0; i < 10; i++)
        b.add(i % 3, "", std::to_string(i), i, 1700000000000ULL + i * 1000);
    Bytes file = b.bytes;
    // The junk goes in where record 5 began, so the damage lies between records 4 and 5. The cases
    // depend on that place: with -n 5 the window starts at record 5 and leaves the damage out,
    // with -n 6 it starts at record 4 and takes it in.
    file.insert(file.begin() + static_cast<long>(b.offsets[5]), {'j', 'u', 'n', 'k'});
    std::string path = write_log("f.vbl", file);

    // Takes the text between the opening quote after " data " and the quote that ends the line: 7
    // characters are skipped in front, and 8 in all are taken off the length. A line without
    // quoted data counts as damage, so the payloads used here must be printable text, as hex would
    // be mistaken for damage.
    auto data_of = [](const std::string &out) {
        std::vector<std::string> got;
        for (const std::string &l : lines(out)) {
            size_t at = l.find(" data \"");
            got.push_back(at == std::string::npos ? "damage" : l.substr(at + 7, l.size() - at - 8));
        }
        return got;
    };
    using V = std::vector<std::string>;
    // With filters, -n counts the records that pass them. For type 0, -n 2 starts at record 6,
    // after the damage; -n 3 starts at record 3, before it; and -n 7 asks for more than the four
    // that pass, so the whole output is the window. -n 0 prints nothing at all, damage included.
    const struct {
        std::vector<std::string> args;
        V want;
    } cases[] = {
        {{}, {"0", "1", "2", "3", "4", "damage", "5", "6", "7", "8", "9"}},
        {{"--type", "1"}, {"1", "4", "damage", "7"}},
        {{"--type", "0,2"}, {"0", "2", "3", "damage", "5", "6", "8", "9"}},
        {{"--since", "1700000003000", "--until", "1700000006000"}, {"3", "4", "damage", "5", "6"}},
        {{"--since", "2023-11-14T22:13:27Z"}, {"damage", "7", "8", "9"}},
        {{"--until", "2023-11-14T22:13:21.000Z"}, {"0", "1", "damage"}},
        {{"-n", "3"}, {"7", "8", "9"}},
        {{"-n", "5"}, {"5", "6", "7", "8", "9"}},
        {{"-n", "6"}, {"4", "damage", "5", "6", "7", "8", "9"}},
        {{"-n", "2", "--type", "0"}, {"6", "9"}},
        {{"-n", "3", "--type", "0"}, {"3", "damage", "6", "9"}},
        {{"-n", "7", "--type", "0"}, {"0", "3", "damage", "6", "9"}},
        {{"-n", "0"}, {}},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = {"dump"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(path);
        std::string name = testing::PrintToString(c.args);
        // The expected status follows what is shown: damage that falls outside the window of -n
        // does not turn the status into 1.
        bool damage_shown = std::find(c.want.begin(), c.want.end(), "damage") != c.want.end();
        // Each case runs on the named file and again with "-" in place of the path, which is the
        // last argument. A pipe cannot be read a second time to find the last records, so both
        // ways of getting at them must give the same lines and status.
        for (bool piped : {false, true}) {
            std::vector<std::string> piped_args(args.begin(), args.end() - 1);
            piped_args.push_back("-");
            ToolRun r = piped ? run_tool_on_pipe(piped_args, file) : run_tool(args);
            EXPECT_EQ(r.status, damage_shown ? 1 : 0) << name << (piped ? " piped" : "");
            EXPECT_EQ(data_of(r.out), c.want) << name << (piped ? " piped" : "");
        }
    }
}

// Status 0 means whole logs, 1 damage in what was read, and 2 a wrong command line or a file that
// cannot be read. A 2 outranks the result of the other files, as the check of a good and a missing
// file shows.
TEST_F(ToolTest, ExitStatusAndMessages)
{
    LogBuilder b;
    b.add(1, "", "a", 1, 1700000000000ULL).add(2, "", "b", 2, 1700000005000ULL);
    std::string good = write_log("good.vbl", b.bytes);
    // Three bytes off the end leave the first record whole and cut the second, so the file has
    // both something to print and damage.
    Bytes cut(b.bytes.begin(), b.bytes.end() - 3);
    std::string bad = write_log("bad.vbl", cut);
    std::string missing = dir.file("missing.vbl");

    const struct {
        std::vector<std::string> args;
        int status;
        std::string err_has;
    } cases[] = {
        {{"dump", good}, 0, ""},
        {{"dump", bad}, 1, ""},
        {{"dump", missing}, 2, missing + ": No such file or directory"},
        {{"dump", dir.path()}, 2, dir.path() + ": Is a directory"},
        {{"check", good}, 0, ""},
        {{"check", good, bad}, 1, ""},
        {{"check", good, missing}, 2, missing + ": No such file or directory"},
        {{"stats", good}, 0, ""},
        {{"dump"}, 2, "usage:"},
        {{"dump", "-f", good, good}, 2, "usage:"},
        {{"dump", "-o", "xml", good}, 2, "-o takes short or json"},
        {{"dump", "--type", "70000", good}, 2, "--type"},
        {{"dump", "--since", "2023-02-31", good}, 2, "--since"},
        {{"dump", "-n", "-1", good}, 2, "-n"},
        {{"frobnicate"}, 2, "unknown command"},
        {{"check"}, 2, "usage:"},
        {{"--help"}, 0, ""},
        {{"--version"}, 0, ""},
    };
    for (const auto &c : cases) {
        ToolRun r = run_tool(c.args);
        std::string name = testing::PrintToString(c.args);
        EXPECT_EQ(r.status, c.status) << name << "\n" << r.err;
        // An empty err_has is a demand of its own: standard error must then be empty. Damage
        // belongs to the output and the status, so the cases with status 1 expect no message
        // either.
        if (c.err_has.empty())
            EXPECT_EQ(r.err, "") << name;
        else
            EXPECT_NE(r.err.find(c.err_has), std::string::npos) << name << ": " << r.err;
    }
}

TEST_F(ToolTest, CheckAndStatsSummaries)
{
    LogBuilder b;
    // The type 7 records take 28 and 20 bytes and the type 9 record 24, which gives the 48, 24 and
    // 72 bytes in the summary. The three stray bytes added below are counted as damage and not
    // among the bytes of the records.
    b.add(7, "AB", "abc", 1, 1700000000123ULL).add(9, "", "x", 2, 1700000001000ULL).add(7, "", "", 3, 1700000002000ULL);
    Bytes file = b.bytes;
    file.insert(file.end(), {'z', 'z', 'z'});
    std::string path = write_log("sum.vbl", file);

    ToolRun check = run_tool({"check", path});
    EXPECT_EQ(check.status, 1);
    EXPECT_EQ(check.out, path + ": 3 records, 1 damaged region (3 bytes), 2023-11-14T22:13:20.123Z .. "
                                "2023-11-14T22:13:22.000Z, 1 boot, 0 clock jumps\n");

    ToolRun stats = run_tool({"stats", "-o", "json", path});
    EXPECT_EQ(stats.status, 1);
    EXPECT_EQ(stats.out,
              "{\"type\":7,\"records\":2,\"bytes\":48,\"first_utc\":\"2023-11-14T22:13:20.123Z\",\"last_utc\":\"2023-11-14T22:13:22.000Z\"}\n"
              "{\"type\":9,\"records\":1,\"bytes\":24,\"first_utc\":\"2023-11-14T22:13:21.000Z\",\"last_utc\":\"2023-11-14T22:13:21.000Z\"}\n"
              "{\"total\":true,\"records\":3,\"bytes\":72,\"first_utc\":\"2023-11-14T22:13:20.123Z\",\"last_utc\":\"2023-11-14T22:13:22.000Z\","
              "\"damaged_regions\":1,\"damaged_bytes\":3}\n");
}

TEST_F(ToolTest, FollowPrintsNewRecordsAndWaitsForCutOnes)
{
    LogBuilder b;
    for (unsigned i = 0; i < 4; i++)
        b.add(i, "", "rec" + std::to_string(i));
    // Nine bytes of record 2 are in the file at the start. A plain dump would call them truncated;
    // a follower has to hold them back, since the writer may still be busy with the record.
    size_t cut = b.offsets[2] + 9;
    std::string path = write_log("follow.vbl", Bytes(b.bytes.begin(), b.bytes.begin() + static_cast<long>(cut)));

    int out, err;
    pid_t pid = spawn({"dump", "-f", "-o", "json", path}, &out, &err);
    ASSERT_GT(pid, 0);
    // Carries what was read beyond the requested lines from one read_lines call to the next, so
    // the same string must be passed each time for this descriptor.
    std::string pending;
    std::vector<std::string> first = read_lines(out, 2, &pending);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_TRUE(read_lines(out, 1, &pending, 800).empty()) << "a cut record must not be reported while following";

    int wfd = open(path.c_str(), O_WRONLY | O_APPEND);
    // Writes from the very byte where the file stopped, so the cut record becomes whole in place.
    // It must then come out at its own offset, followed by record 3, whose data "rec3" is 72656333
    // in hex.
    ASSERT_EQ(write(wfd, b.bytes.data() + cut, b.bytes.size() - cut), static_cast<ssize_t>(b.bytes.size() - cut));
    close(wfd);
    std::vector<std::string> more = read_lines(out, 2, &pending);
    // The tool is ended and reaped before the assertions below, because a failing ASSERT leaves
    // the test at once and would leave the follower running.
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    close(out);
    close(err);
    ASSERT_EQ(more.size(), 2u);
    EXPECT_NE(more[0].find("\"offset\":" + std::to_string(b.offsets[2]) + ","), std::string::npos) << more[0];
    EXPECT_NE(more[1].find("\"data\":\"72656333\""), std::string::npos) << more[1];
}


// ---- Following, cursor files, standard input, output errors ----

TEST_F(ToolTest, FollowReadsATruncatedFileAgainFromItsStart)
{
    for (const char *mode : {"-f", "-F", "--follow=name"}) {
        SCOPED_TRACE(mode);
        std::string path = write_log(std::string("trunc") + mode + ".vbl", log_of({"a0", "a1", "a2"}).bytes);
        ToolProcess tool({"dump", mode, "-o", "json", path});
        EXPECT_EQ(briefs(tool.lines(3)), Lines({"@0 a0", "@24 a1", "@48 a2"}));

        // Copied and truncated by a log rotator; the writer goes on at the
        // new end, below what the tool has read.
        ASSERT_EQ(truncate(path.c_str(), 0), 0);
        LogBuilder fresh = log_of({"b0", "b1", "b2"}, 1700000100000ULL);
        // One record alone leaves the file at 24 bytes, well below the 72 already read, so the
        // shrinking can be seen. Writing all three at once would bring it straight back to 72
        // bytes, the size the tool had reached. The later times set the new records apart from the
        // old.
        append_file(path, fresh.bytes.data(), fresh.lengths[0]);
        EXPECT_EQ(briefs(tool.lines(1)), Lines({"@0 b0"}));
        EXPECT_TRUE(tool.err_has("truncated")) << tool.err();
        append_file(path, fresh.bytes.data() + fresh.offsets[1], fresh.bytes.size() - fresh.offsets[1]);
        EXPECT_EQ(briefs(tool.lines(2)), Lines({"@24 b1", "@48 b2"}));

        tool.stop();
        EXPECT_EQ(tool.rest(), Lines()) << "nothing else, no damage";
        EXPECT_EQ(line_count(tool.err()), 1u) << tool.err();
    }
}

// With -F the old file is read to its end before the new one is opened, and its unfinished tail is
// then reported, because nothing more is expected to complete it. The order of the lines shows
// this: the 9 bytes at 48 come first, then the new file from offset 0.
TEST_F(ToolTest, FollowByNameFinishesTheReplacedFileAndReadsTheNewOne)
{
    const struct {
        const char *name;
        bool library; // the writer library switches files, else the test writes them
    } cases[] = {{"files written directly", false}, {"vyrbinlog_setfile", true}};
    const binlog_type type1 = {1, nullptr, 0};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir.file(std::string("rot-") + (c.library ? "lib" : "raw") + ".vbl");
        LogBuilder old = log_of({"a0", "a1", "a2"});
        if (c.library) {
            ASSERT_EQ(vyrbinlog_setfile(path.c_str()), 0);
            // A push returns the size of the record written, here 24, so the library's file has
            // the same layout as the two records of old.bytes. That is what lets the raw bytes at
            // offset 48 be appended to either kind of file below.
            ASSERT_EQ(vyrbinlog_push(&type1, "a0", 2), 24);
            ASSERT_EQ(vyrbinlog_push(&type1, "a1", 2), 24);
        } else {
            write_file(path, slice(old.bytes, 0, old.offsets[2]));
        }
        append_file(path, old.bytes.data() + old.offsets[2], 9); // a record cut short
        ToolProcess tool({"dump", "-F", "-o", "json", path});
        EXPECT_EQ(briefs(tool.lines(2)), Lines({"@0 a0", "@24 a1"}));

        // The rename must come before the second setfile or write: the path is then free, a new
        // file is created under it, and the old one lives on under ".1" with its cut record still
        // at the end.
        ASSERT_EQ(rename(path.c_str(), (path + ".1").c_str()), 0);
        if (c.library) {
            ASSERT_EQ(vyrbinlog_setfile(path.c_str()), 0);
            ASSERT_EQ(vyrbinlog_push(&type1, "b0", 2), 24);
            ASSERT_EQ(vyrbinlog_push(&type1, "b1", 2), 24);
        } else {
            write_file(path, log_of({"b0", "b1"}, 1700000100000ULL).bytes);
        }
        EXPECT_EQ(briefs(tool.lines(3)), Lines({"@48 damaged truncated 9", "@0 b0", "@24 b1"}));
        tool.stop();
        EXPECT_EQ(tool.err(), "");
    }
}

// The counterpart of following by name: with -f the open file counts, whatever it is called. The
// new file at the old path holds b0, which must not appear, while a record added to the renamed
// file must.
TEST_F(ToolTest, FollowByDescriptorStaysOnTheRenamedFile)
{
    LogBuilder old = log_of({"a0", "a1"});
    std::string path = write_log("fd.vbl", slice(old.bytes, 0, old.offsets[1]));
    ToolProcess tool({"dump", "-f", "-o", "json", path});
    EXPECT_EQ(briefs(tool.lines(1)), Lines({"@0 a0"}));

    ASSERT_EQ(rename(path.c_str(), (path + ".1").c_str()), 0);
    write_file(path, log_of({"b0"}, 1700000100000ULL).bytes);
    append_file(path + ".1", old.bytes.data() + old.offsets[1], old.lengths[1]);
    EXPECT_EQ(briefs(tool.lines(1)), Lines({"@24 a1"}));
    tool.stop();
    EXPECT_EQ(tool.err(), "");
}

TEST_F(ToolTest, FollowByNameWaitsForTheFileToAppear)
{
    std::string path = dir.file("later.vbl");
    ToolProcess tool({"dump", "-F", "-o", "json", path});
    // The message is awaited before the file is created. Without that wait the file could be there
    // before the tool first looks, and the case of a missing file would go untested.
    EXPECT_TRUE(tool.err_has(path + ": No such file or directory; waiting for it")) << tool.err();
    write_file(path, log_of({"a0", "a1"}).bytes);
    EXPECT_EQ(briefs(tool.lines(2)), Lines({"@0 a0", "@24 a1"}));
    tool.stop();
}

TEST_F(ToolTest, CursorFileResumesRightAfterWhatWasPrinted)
{
    LogBuilder b = log_of({"r0", "r1", "r2", "r3", "r4", "r5", "r6", "r7"});
    std::string path = write_log("cur.vbl", slice(b.bytes, 0, b.offsets[3]));
    std::string cur = dir.file("cur.cursor");
    // Each call is a separate run of the tool on the same log and the same cursor file, so the
    // cursor is the one thing carried from run to run. Each run is also checked to be silent on
    // standard error, as a cursor that fits its file gives no message.
    auto dump = [&](const std::vector<std::string> &extra) {
        std::vector<std::string> args = {"dump", "-o", "json", "--cursor-file", cur};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(path);
        ToolRun r = run_tool(args);
        EXPECT_EQ(r.err, "");
        return r;
    };

    ToolRun r = dump({});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(briefs(lines(r.out)), Lines({"@0 r0", "@24 r1", "@48 r2"}));
    // Three records of 24 bytes were printed, so the recorded offset is 72, the place where the
    // next run begins.
    EXPECT_EQ(text_of(cur), cursor_text(path, 72));

    append_file(path, b.bytes.data() + b.offsets[3], b.offsets[5] - b.offsets[3]);
    EXPECT_EQ(briefs(lines(dump({}).out)), Lines({"@72 r3", "@96 r4"}));
    // Nothing was added since the run before: no output is a success with status 0, and the cursor
    // has to stay usable for the runs after it.
    r = dump({});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");

    // Filters apply to what follows the cursor.
    append_file(path, b.bytes.data() + b.offsets[5], b.offsets[7] - b.offsets[5]);
    // Records 5 and 6 are new, and -n 1 prints just the second. The cursor still moves past both,
    // from 120 to 168, so a record left out by a filter is not offered again by the next run.
    EXPECT_EQ(briefs(lines(dump({"-n", "1"}).out)), Lines({"@144 r6"}));
    EXPECT_EQ(text_of(cur), cursor_text(path, 168));

    // A record still being written is shown as damage, but the cursor stays
    // before it, so the next run reads it whole.
    append_file(path, b.bytes.data() + b.offsets[7], 9);
    r = dump({});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(briefs(lines(r.out)), Lines({"@168 damaged truncated 9"}));
    EXPECT_EQ(text_of(cur), cursor_text(path, 168));
    append_file(path, b.bytes.data() + b.offsets[7] + 9, b.lengths[7] - 9);
    r = dump({});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(briefs(lines(r.out)), Lines({"@168 r7"}));
}

// A cursor that does not fit the log must not make the tool skip records: it says why in one line,
// reads everything that is there, and writes a new cursor for the file it did read. The status
// stays 0, since this is a notice and not an error.
TEST_F(ToolTest, CursorOfAnotherFileReadsFromTheStart)
{
    LogBuilder first = log_of({"a0", "a1", "a2"});
    LogBuilder later = log_of({"b0", "b1", "b2", "b3", "b4"}, 1700000100000ULL);
    const struct {
        const char *name;
        Bytes now; // the file's content at the second run
        // Does to the log or the cursor what the case describes, between the two runs. It returns
        // nothing because ASSERT needs a void function; a failing ASSERT inside it leaves just
        // this function, and the test goes on to its checks.
        std::function<void(const std::string &log, const std::string &cur, const Bytes &now)> change;
        const char *says;
    } cases[] = {
        {"replaced by a new file", later.bytes,
         [](const std::string &log, const std::string &, const Bytes &now) {
             // The new file is written under another name and then moved over the log. Both files
             // exist at the same moment, so they cannot share an inode number, which removing and
             // creating the log again might allow.
             write_file(log + ".new", now);
             ASSERT_EQ(rename((log + ".new").c_str(), log.c_str()), 0);
         },
         "not the file of cursor"},
        {"truncated and written again, shorter", slice(later.bytes, 0, later.offsets[1]),
         [](const std::string &log, const std::string &, const Bytes &now) { write_file(log, now); },
         "shorter than the offset in cursor"},
        {"truncated and written again, longer", later.bytes,
         [](const std::string &log, const std::string &, const Bytes &now) { write_file(log, now); },
         "not the file of cursor"},
        {"empty cursor file", first.bytes,
         [](const std::string &, const std::string &cur, const Bytes &) { write_file(cur, {}); },
         "cursor file is empty"},
    };
    // Numbers the files of each case, so no case meets the log or cursor of an earlier one. The
    // increment is in the second use, which gives the log and its cursor the same number.
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string log = write_log("other" + std::to_string(n) + ".vbl", first.bytes);
        std::string cur = dir.file("other" + std::to_string(n++) + ".cursor");
        ToolRun r = run_tool({"dump", "-o", "json", "--cursor-file", cur, log});
        ASSERT_EQ(briefs(lines(r.out)), Lines({"@0 a0", "@24 a1", "@48 a2"}));

        c.change(log, cur, c.now);
        r = run_tool({"dump", "-o", "json", "--cursor-file", cur, log});
        EXPECT_EQ(r.status, 0);
        Lines want;
        // Builds the full expected list from the size of the new content, one entry for each 24
        // bytes: the 120 bytes of the longer log give b0 to b4. The case with the emptied cursor
        // leaves the log alone and so expects the a records again.
        for (size_t i = 0, off = 0; off < c.now.size(); off += 24, i++)
            want.push_back("@" + std::to_string(off) + " " + (c.now == first.bytes ? "a" : "b") + std::to_string(i));
        EXPECT_EQ(briefs(lines(r.out)), want);
        EXPECT_EQ(line_count(r.err), 1u) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        // A file not found at all: every file of the log there is read,
        // here the one.
        bool gone = std::string(c.says) == "not the file of cursor";
        EXPECT_NE(r.err.find(gone ? "reading every file of the log still there" : "from the start"), std::string::npos)
            << r.err;
        EXPECT_EQ(text_of(cur), cursor_text(log, c.now.size()));
    }
}

// Unlike an empty cursor file, one with unreadable content stops the run with status 2 before
// anything is printed. Going on from a guessed place could repeat or skip records without the user
// learning of it.
TEST_F(ToolTest, MalformedCursorFileIsAnError)
{
    std::string log = write_log("m.vbl", log_of({"a0"}).bytes);
    std::string cur = dir.file("m.cursor");
    // Among the texts are a first line that is something else, a missing head line, a number that
    // is none, an offset of 23 digits that no 64-bit integer holds, a head that is not hex, an
    // extra line, and a last line without its newline. They show that the whole text must have the
    // right form, down to the last byte.
    const char *bad[] = {
        "not a cursor\n",
        "vyrbinlog-cursor 2\ndev 1\nino 2\noffset 0\nhead\n",
        "vyrbinlog-cursor 1\ndev 1\nino 2\noffset 0\n",
        "vyrbinlog-cursor 1\ndev x\nino 2\noffset 0\nhead\n",
        "vyrbinlog-cursor 1\ndev 1\nino 2\noffset 99999999999999999999999\nhead\n",
        "vyrbinlog-cursor 1\ndev 1\nino 2\noffset 4\nhead 56\n",
        "vyrbinlog-cursor 1\ndev 1\nino 2\noffset 1\nhead zz\n",
        "vyrbinlog-cursor 1\ndev 1\nino 2\noffset 0\nhead\nmore\n",
        "vyrbinlog-cursor 1\ndev 1\nino 2\noffset 0\nhead",
        "vyrbinlog-cursor 2\ndev 1\nino 2\nborn 5\nsize 0\noffset 0\nhead\n",
        "vyrbinlog-cursor 2\ndev 1\nino 2\nborn -\nsize 1\noffset 0\nhead\n",
        "vyrbinlog-cursor 2\ndev 1\nino 2\nborn -\nsize 1\noffset 1\nhead 56\n",
        "vyrbinlog-cursor 2\ndev 1\nino 2\nsize 0\noffset 0\nhead\n",
    };
    for (const char *text : bad) {
        SCOPED_TRACE(text);
        write_file(cur, Bytes(text, text + strlen(text)));
        ToolRun r = run_tool({"dump", "--cursor-file", cur, log});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "vyrbinlog: " + cur + ": not a cursor file\n");
    }
    // The cursor file still holds the last malformed text, yet the complaint must be about the
    // command line: standard input has no name under which a later run could find it again.
    ToolRun r = run_tool({"dump", "--cursor-file", cur, "-"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("--cursor-file needs a named FILE"), std::string::npos) << r.err;
}

// Output and cursor cannot be written in one step, so a killed run may leave a cursor that lags
// behind what was printed. The test accepts the repeats that follow from this and refuses a gap.
// Payloads k1000 to k1399 have equal length and are all different, so each line identifies its
// record.
TEST_F(ToolTest, KilledFollowerRepeatsRecordsButNeverSkipsOne)
{
    constexpr size_t kRecords = 400;
    std::vector<std::string> payloads;
    for (size_t i = 0; i < kRecords; i++)
        payloads.push_back("k" + std::to_string(1000 + i));
    LogBuilder b = log_of(payloads);
    std::string path = write_log("kill.vbl", slice(b.bytes, 0, b.offsets[10]));
    std::string cur = dir.file("kill.cursor");
    Lines all;
    for (size_t i = 0; i < kRecords; i++)
        all.push_back("@" + std::to_string(b.offsets[i]) + " " + payloads[i]);

    Lines first;
    {
        ToolProcess tool({"dump", "-F", "-o", "json", "--cursor-file", cur, path});
        first = briefs(tool.lines(10));
        // Killed in the middle of a stream of records.
        for (size_t i = 10; i < kRecords; i++) {
            append_file(path, b.bytes.data() + b.offsets[i], b.lengths[i]);
            // The loop goes on appending after the kill, so about half of the log is written while
            // no tool is running. At least one line is awaited first, to be sure the follower had
            // moved on from the ten records it started with.
            if (i == kRecords / 2) {
                for (const std::string &l : briefs(tool.lines(1)))
                    first.push_back(l);
                // SIGKILL cannot be caught, so the tool has no chance to record a last cursor on
                // its way out. What it had already written is still in the pipe and is collected
                // by the next loop.
                tool.stop(SIGKILL);
                for (const std::string &l : briefs(tool.rest()))
                    first.push_back(l);
            }
        }
    }
    ToolRun r = run_tool({"dump", "-o", "json", "--cursor-file", cur, path});
    EXPECT_EQ(r.status, 0) << r.err;
    Lines second = briefs(lines(r.out));

    ASSERT_LE(first.size(), kRecords);
    EXPECT_EQ(first, Lines(all.begin(), all.begin() + static_cast<long>(first.size())));
    ASSERT_LE(second.size(), kRecords);
    // The second run must print a tail of the log, so its length tells where it resumed. If it
    // prints 260 of the 400 lines it began at record 140; with 150 lines printed by the first run,
    // ten are repeated and none is missing. A start beyond first.size() would be a gap.
    size_t resumed = kRecords - second.size();
    EXPECT_EQ(second, Lines(all.begin() + static_cast<long>(resumed), all.end()));
    EXPECT_LE(resumed, first.size()) << "records after the last recorded point were skipped";
}

// After the switch the cursor has to describe the new file at the path and the offset within it. A
// cursor left on the old file would make the next run print b0 to b2 again, or complain that the
// log is another file.
TEST_F(ToolTest, CursorFollowsTheFileAtTheName)
{
    std::string path = write_log("name.vbl", log_of({"a0", "a1"}).bytes);
    std::string cur = dir.file("name.cursor");
    ToolProcess tool({"dump", "-F", "-o", "json", "--cursor-file", cur, path});
    EXPECT_EQ(briefs(tool.lines(2)), Lines({"@0 a0", "@24 a1"}));
    ASSERT_EQ(rename(path.c_str(), (path + ".1").c_str()), 0);
    write_file(path, log_of({"b0", "b1", "b2"}, 1700000100000ULL).bytes);
    EXPECT_EQ(briefs(tool.lines(3)), Lines({"@0 b0", "@24 b1", "@48 b2"}));

    // The cursor is recorded after the output, so it may lag the lines.
    std::string want = cursor_text(path, 72);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    // Polls until the cursor file has the wanted text or the time is up. No further lines are due,
    // so reading with a short limit serves as the pause between two looks. The check after the
    // loop looks once more and reports the difference if the text never came.
    while (text_of(cur) != want && std::chrono::steady_clock::now() < deadline)
        tool.lines(1, 20);
    EXPECT_EQ(text_of(cur), want);
    tool.stop();

    ToolRun r = run_tool({"dump", "-o", "json", "--cursor-file", cur, path});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
}

// Runs the tool to its end with standard input from a pipe holding input.
ToolRun run_with_input(const std::vector<std::string> &args, const Bytes &input)
{
    ToolRun r;
    int p[2];
    // O_CLOEXEC keeps the tool from inheriting the pipe's own descriptors. With a copy of the
    // write end open in the tool itself, its standard input would never come to an end.
    if (pipe2(p, O_CLOEXEC) != 0 || write(p[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
        ADD_FAILURE() << "pipe: " << strerror(errno);
        return r;
    }
    // The write end is closed before the tool starts, so that the tool finds the end of input
    // right after the data. The read end is closed here once the tool has been started with it.
    close(p[1]);
    Io io;
    io.in = p[0];
    ToolProcess tool(args, io);
    close(p[0]);
    r.status = tool.wait_exit();
    // Each line gets its newline back, so the result can be compared directly with the output of
    // run_tool.
    for (const std::string &l : tool.rest())
        r.out += l + "\n";
    r.err = tool.err();
    return r;
}

TEST_F(ToolTest, DashReadsStandardInput)
{
    LogBuilder b = log_of({"s0", "s1", "s2"});
    // Two whole records and five bytes of the third: the input ends in damage, which makes status
    // 1 the right answer for each command and shows that following standard input does not hold a
    // cut record back for ever.
    Bytes cut = slice(b.bytes, 0, b.offsets[2] + 5);
    std::string path = write_log("stdin.vbl", cut);
    const std::vector<std::string> commands[] = {
        {"dump"}, {"dump", "-o", "json", "-n", "1"}, {"dump", "-f"}, {"dump", "-F"}, {"check"}, {"stats", "-o", "json"},
    };
    for (const auto &cmd : commands) {
        SCOPED_TRACE(testing::PrintToString(cmd));
        // Following standard input reads it to its end, as a plain dump would.
        std::vector<std::string> by_name;
        // The follow options are dropped for the run on the named file, because there the tool
        // would wait for more data and not end. The run on standard input keeps them.
        std::copy_if(cmd.begin(), cmd.end(), std::back_inserter(by_name),
                     [](const std::string &a) { return a != "-f" && a != "-F"; });
        by_name.push_back(path);
        std::vector<std::string> by_stdin = cmd;
        by_stdin.push_back("-");
        ToolRun want = run_tool(by_name);
        ToolRun got = run_with_input(by_stdin, cut);
        std::string out = want.out;
        // check begins its line with the file's name, so the path at the front is replaced by "-"
        // before the two outputs are compared. With one file the lines of dump and stats carry no
        // name.
        if (cmd[0] == "check")
            out.replace(0, path.size(), "-");
        EXPECT_EQ(got.status, 1);
        EXPECT_EQ(want.status, 1);
        EXPECT_EQ(got.out, out);
        EXPECT_EQ(got.err, "");
    }
}

// A failed write outranks everything else: the status is 2 even for damaged logs, and a follower
// has to stop instead of waiting for more. A reader that has gone away is a normal end and not an
// error, as when the output goes to head.
TEST_F(ToolTest, FailedOutputEndsTheRun)
{
    LogBuilder b = log_of({"o0", "o1"});
    std::string good = write_log("out.vbl", b.bytes);
    std::string bad = write_log("outbad.vbl", slice(b.bytes, 0, b.offsets[1] + 3));
    const std::vector<std::string> commands[] = {
        {"dump", good}, {"dump", "-o", "json", bad}, {"dump", "-f", good}, {"dump", "-F", good},
        {"check", good}, {"check", bad, good},     {"stats", bad},       {"--help"},
    };
    // Linux's /dev/full accepts being opened and fails each write with "No space left on device",
    // which gives a full disk without filling one.
    int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    for (const auto &cmd : commands) {
        SCOPED_TRACE(testing::PrintToString(cmd));
        Io to_full;
        to_full.out = full;
        ToolProcess on_full(cmd, to_full);
        EXPECT_EQ(on_full.wait_exit(), 2);
        EXPECT_EQ(on_full.err(), "vyrbinlog: write error: No space left on device\n");

        Io closed;
        closed.close_out = true;
        ToolProcess on_closed(cmd, closed);
        EXPECT_EQ(on_closed.wait_exit(), 2);
        EXPECT_EQ(on_closed.err(), "vyrbinlog: write error: Bad file descriptor\n");

        // A pipe whose reader has gone: quiet, with the status the run had.
        int p[2];
        ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
        // The reading end is closed before the tool starts, so its first write already finds no
        // reader. The test's own copy of the writing end is closed after the start.
        close(p[0]);
        Io to_pipe;
        to_pipe.out = p[1];
        ToolProcess on_pipe(cmd, to_pipe);
        close(p[1]);
        // The run still has to report what it found in the log: 1 when the damaged file is among
        // the arguments, else 0. For "check bad good" this holds although the lines about the
        // files cannot be delivered.
        bool damaged = std::find(cmd.begin(), cmd.end(), bad) != cmd.end();
        EXPECT_EQ(on_pipe.wait_exit(), damaged ? 1 : 0);
        EXPECT_EQ(on_pipe.err(), "");
    }
    close(full);
}

// Here the reader leaves after the one record has been printed and nothing more is written to the
// log. The tool therefore has no failing write to learn from and must watch its output in some
// other way while it waits.
TEST_F(ToolTest, FollowerEndsWhenTheReaderOfItsOutputGoes)
{
    for (const char *mode : {"-f", "-F"}) {
        SCOPED_TRACE(mode);
        std::string path = write_log(std::string("gone") + mode + ".vbl", log_of({"g0"}).bytes);
        ToolProcess tool({"dump", mode, path});
        EXPECT_EQ(tool.lines(1).size(), 1u);
        tool.close_out();
        EXPECT_EQ(tool.wait_exit(), 0) << "an idle follower notices";
        EXPECT_EQ(tool.err(), "");
    }
}

// ---- The command line, several files, text, times, summaries ----

// Sets an environment variable for the tools the test starts.
class ScopedEnv {
public:
    ScopedEnv(const char *name, const char *value) : name_(name)
    {
        // The old value is copied into a string before setenv runs, since the pointer from getenv
        // may no longer be valid after the environment changes. had_ keeps a variable that was
        // unset apart from one that was set to nothing, as the two are restored differently.
        const char *old = getenv(name);
        had_ = old != nullptr;
        if (had_)
            old_ = old;
        setenv(name, value, 1);
        tzset();
    }
    ~ScopedEnv()
    {
        if (had_)
            setenv(name_, old_.c_str(), 1);
        else
            unsetenv(name_);
        tzset();
    }
    // Not copyable: a second object would restore the variable a second time, perhaps after some
    // other code had set it anew.
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

private:
    // The pointer itself is kept and used again by the destructor, so the name must outlive the
    // object; the tests pass string literals.
    const char *name_;
    bool had_ = false;
    std::string old_;
};

// Runs the tool in dir, for file names that begin with '-'.
ToolRun run_tool_in(const std::string &dir, const std::vector<std::string> &args)
{
    char here[4096];
    EXPECT_NE(getcwd(here, sizeof here), nullptr);
    EXPECT_EQ(chdir(dir.c_str()), 0);
    ToolRun r = run_tool(args);
    EXPECT_EQ(chdir(here), 0);
    return r;
}

// Takes a by value and extends that copy, so neither argument of the caller changes and calls can
// be nested to put options between a command and its files.
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::string hex_of(const std::string &s)
{
    std::string h;
    char two[3];
    // The bytes are read as unsigned: a plain char may be negative, and 0xe9 would then reach
    // snprintf as a negative int and print as ffffffe9, cut to "ff" by the buffer, instead of
    // "e9".
    for (unsigned char c : s) {
        snprintf(two, sizeof two, "%02x", c);
        h += two;
    }
    return h;
}

void put_utf8(std::string *out, unsigned cp)
{
    if (cp < 0x80) {
        *out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        *out += static_cast<char>(0xc0 | cp >> 6);
        *out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
        *out += static_cast<char>(0xe0 | cp >> 12);
        *out += static_cast<char>(0x80 | (cp >> 6 & 0x3f));
        *out += static_cast<char>(0x80 | (cp & 0x3f));
    }
}

// A one-line JSON object as a JSON reader such as jq sees it: its keys in
// order and their values, strings decoded, numbers and literals as written.
// Anything else fails the test.
class JsonObject {
public:
    // A line that does not parse marks the test as failed, but the object is still built from the
    // fields read so far. json_lines therefore yields one object for each line, and a count of
    // objects remains a count of lines.
    explicit JsonObject(const std::string &line) : s_(line)
    {
        if (!parse())
            ADD_FAILURE() << "not a flat JSON object (at " << i_ << "): " << line;
    }
    bool has(const std::string &key) const { return find(key) != nullptr; }
    // A missing key gives the text "<absent>" instead of an error, so a comparison fails with a
    // readable message. Quotes are not kept in the values: the number 7 and the string "7" read
    // the same here.
    std::string operator[](const std::string &key) const
    {
        const std::string *v = find(key);
        return v != nullptr ? *v : "<absent>";
    }
    std::vector<std::string> keys() const
    {
        std::vector<std::string> k;
        for (const auto &f : fields_)
            k.push_back(f.first);
        return k;
    }

private:
    const std::string *find(const std::string &key) const
    {
        for (const auto &f : fields_)
            if (f.first == key)
                return &f.second;
        return nullptr;
    }

    // Walks the line once with i_ as the position, which is also what the failure message shows.
    // The form is stricter than JSON: spaces between the parts are not skipped, and a key that
    // comes twice is refused, since a reader would silently keep one of the two values.
    bool parse()
    {
        if (s_.empty() || s_[0] != '{')
            return false;
        for (i_ = 1; i_ < s_.size() && s_[i_] != '}';) {
            std::string key, value;
            // The order of the conditions matters: string leaves i_ just behind the key, the range
            // is checked before the colon is looked at, and the same test steps over the colon.
            if (!string(&key) || i_ >= s_.size() || s_[i_++] != ':' || has(key))
                return false;
            if (i_ < s_.size() && s_[i_] == '"') {
                if (!string(&value))
                    return false;
            } else {
                // A value that is not a string runs to the next comma or closing brace and is kept
                // as written, so numbers are compared digit by digit with no rounding. An empty
                // value is refused.
                size_t end = s_.find_first_of(",}", i_);
                if (end == std::string::npos || end == i_)
                    return false;
                value = s_.substr(i_, end - i_);
                i_ = end;
            }
            fields_.emplace_back(key, value);
            if (i_ < s_.size() && s_[i_] == ',')
                i_++;
        }
        // The loop stops on the closing brace, and that must be the last character; anything after
        // it, or a line that ends without the brace, fails. "{}" passes with no fields.
        return i_ + 1 == s_.size();
    }

    // Expects i_ on the opening quote and leaves it behind the closing one. Escapes are decoded
    // and other bytes are taken as they are, so UTF-8 passes through. A raw byte below 0x20 is
    // refused, because JSON requires control characters to be escaped.
    bool string(std::string *out)
    {
        if (s_[i_] != '"')
            return false;
        for (i_++; i_ < s_.size() && s_[i_] != '"'; i_++) {
            auto c = static_cast<unsigned char>(s_[i_]);
            if (c < 0x20)
                return false;
            if (c != '\\') {
                *out += static_cast<char>(c);
                continue;
            }
            if (++i_ >= s_.size())
                return false;
            switch (s_[i_]) {
            case '"': case '\\': case '/': *out += s_[i_]; break;
            case 'n': *out += '\n'; break;
            case 't': *out += '\t'; break;
            case 'r': *out += '\r'; break;
            case 'b': *out += '\b'; break;
            case 'f': *out += '\f'; break;
            case 'u':
                if (i_ + 4 >= s_.size())
                    return false;
                put_utf8(out, static_cast<unsigned>(std::stoul(s_.substr(i_ + 1, 4), nullptr, 16)));
                i_ += 4;
                break;
            default: return false;
            }
        }
        if (i_ >= s_.size())
            return false;
        i_++;
        return true;
    }

    std::string s_;
    size_t i_ = 0;
    // A vector of pairs and not a map, because the order of the keys is part of what the tests
    // compare through keys().
    std::vector<std::pair<std::string, std::string>> fields_;
};

std::vector<JsonObject> json_lines(const std::string &out)
{
    std::vector<JsonObject> objs;
    for (const std::string &l : lines(out))
        objs.emplace_back(l);
    return objs;
}

// The payloads of dump's short lines, "damage" for a damaged region, each
// after the file prefix when the line has one.
Lines short_briefs(const std::string &out)
{
    Lines got;
    for (const std::string &l : lines(out)) {
        size_t at = l.find(" data \"");
        // A line that begins with '@' has no file in front. Otherwise the prefix runs through the
        // colon and space before the '@', so "app.vbl: @24 ... data "a1"" becomes "app.vbl: a1".
        // As in the filter test, a payload printed as hex would be taken for damage, so callers
        // use printable ones.
        std::string prefix = l[0] == '@' ? "" : l.substr(0, l.find(": @") + 2);
        got.push_back(prefix + (at == std::string::npos ? "damage" : l.substr(at + 7, l.size() - at - 8)));
    }
    return got;
}

TEST_F(ToolTest, OptionFormsAreEquivalent)
{
    LogBuilder b;
    // Even numbers are type 1. Between 22:13:22 and 22:13:26, both ends included, these are p2, p4
    // and p6, and -n 2 keeps p4 at 96 and p6 at 144. Each option in the reference thus has an
    // effect, and a form that lost one would print something else.
    for (unsigned i = 0; i < 8; i++)
        b.add(1 + i % 2, "", "p" + std::to_string(i), i, 1700000000000ULL + i * 1000);
    std::string path = write_log("forms.vbl", b.bytes);
    write_log("-dash.vbl", b.bytes);

    // Records of type 1 from 22:13:22 to 22:13:26, the last two of them.
    const std::vector<std::string> reference = {"dump", "-o", "json", "-n", "2", "--type", "1", "--since",
                                                "2023-11-14T22:13:22Z", "--until", "2023-11-14T22:13:26Z", path};
    ToolRun want = run_tool(reference);
    ASSERT_EQ(want.status, 0) << want.err;
    ASSERT_EQ(briefs(lines(want.out)), Lines({"@96 p4", "@144 p6"}));

    // Values attached, separate, after '=' and in shortened long options, and the file before or
    // after them. The shortened names work while they fit one option alone: a new dump option
    // beginning with "li", for instance, would make "--li" ambiguous and break this case.
    // 1700000002000 is 22:13:22 in milliseconds.
    const std::vector<std::string> forms[] = {
        {"-ojson", "-n2", "-t1", "-S2023-11-14T22:13:22Z", "-U2023-11-14T22:13:26Z", path},
        {"-o", "json", "-n", "2", "-t", "1", "-S", "2023-11-14T22:13:22Z", "-U", "2023-11-14T22:13:26Z", path},
        {"--output=json", "--lines=2", "--type=1", "--since=2023-11-14T22:13:22Z", "--until=2023-11-14T22:13:26Z",
         path},
        {"--output", "json", "--lines", "2", "--type", "1", "--since", "2023-11-14T22:13:22Z", "--until",
         "2023-11-14T22:13:26Z", path},
        {path, "-ojson", "-n2", "-t1", "-S2023-11-14T22:13:22Z", "-U2023-11-14T22:13:26Z"},
        {"--out=json", "--li=2", "--ty=1", "--si=1700000002000", "--un=1700000006000", path},
        {"-ojson", "-n2", "-t1", "-S1700000002000", "-U1700000006000", "--", path},
    };
    for (const auto &f : forms) {
        ToolRun got = run_tool(concat({"dump"}, f));
        EXPECT_EQ(got.status, 0) << testing::PrintToString(f) << "\n" << got.err;
        EXPECT_EQ(got.out, want.out) << testing::PrintToString(f);
    }

    // "--" ends the options, so a file may begin with '-'.
    ToolRun dash = run_tool_in(dir.path(), {"dump", "-ojson", "-n2", "-t1", "--", "-dash.vbl"});
    EXPECT_EQ(dash.status, 0) << dash.err;
    EXPECT_EQ(briefs(lines(dash.out)), Lines({"@96 p4", "@144 p6"}));
    // Without "--" the same name is read as a group of short options and refused, and nothing is
    // printed.
    ToolRun no_dash = run_tool_in(dir.path(), {"dump", "-dash.vbl"});
    EXPECT_EQ(no_dash.status, 2);
    EXPECT_EQ(no_dash.out, "");
}

// Each mistake has to be named at the very start of standard error, followed by the usage of the
// command in question, with status 2 and no output. The file argument is valid in most cases, so
// it is the option and not the file that stops the run.
TEST_F(ToolTest, UsageErrorsSayWhatIsWrong)
{
    std::string f = write_log("u.vbl", log_of({"a"}).bytes);
    std::string cur = dir.file("u.cursor");
    // For a bad time the expected start ends after the quoted value, which leaves the wording of
    // the reason open. The time cases are a day that does not exist, an hour of 24, and a range
    // whose start is later than its end, in both notations.
    const struct {
        std::vector<std::string> args;
        std::string err_starts; // then the command's usage
    } cases[] = {
        {{"dump", "--bogus", f}, "vyrbinlog: unrecognized option '--bogus'\n"},
        {{"dump", "-x", f}, "vyrbinlog: invalid option -- 'x'\n"},
        {{"dump", f, "-n"}, "vyrbinlog: option requires an argument -- 'n'\n"},
        {{"dump", f, "--since"}, "vyrbinlog: option '--since' requires an argument\n"},
        {{"dump", "--merge=yes", f}, "vyrbinlog: option '--merge' doesn't allow an argument\n"},
        {{"check", "-n", "3", f}, "vyrbinlog: invalid option -- 'n'\n"},
        {{"check", "--type", "3", f}, "vyrbinlog: unrecognized option '--type'\n"},
        {{"stats", "--merge", f}, "vyrbinlog: unrecognized option '--merge'\n"},
        {{"dump", "-o", "xml", f}, "vyrbinlog: -o takes short or json\n"},
        {{"dump", "-n", "x", f}, "vyrbinlog: -n takes a number of records\n"},
        {{"dump", "--max-bytes", "-1", f}, "vyrbinlog: --max-bytes takes a number of bytes\n"},
        {{"dump", "--follow=sideways", f}, "vyrbinlog: --follow takes descriptor or name\n"},
        {{"dump", "-t", "1,x", f}, "vyrbinlog: --type takes type numbers 0 to 65535, separated by commas\n"},
        {{"dump", "--since", "2023-02-31", f}, "vyrbinlog: --since '2023-02-31': "},
        {{"stats", "-U", "2023-11-14T24:00:00Z", f}, "vyrbinlog: --until '2023-11-14T24:00:00Z': "},
        {{"dump", "--since", "2023-11-14T22:00:01Z", "--until", "2023-11-14T22:00:00Z", f},
         "vyrbinlog: --since is later than --until\n"},
        {{"stats", "-S", "1700000000001", "-U", "1700000000000", f}, "vyrbinlog: --since is later than --until\n"},
        {{"dump", "-f", f, f}, "vyrbinlog: -f and -F follow one FILE\n"},
        {{"dump", "-F", "--merge", f, f}, "vyrbinlog: -f and -F follow one FILE\n"},
        {{"dump", "--cursor-file", cur, f, f}, "vyrbinlog: --cursor-file goes with one FILE\n"},
        {{"dump", "--merge", "-", f, "-"}, "vyrbinlog: standard input can be read only once\n"},
        {{"check", "-", "-"}, "vyrbinlog: standard input can be read only once\n"},
        {{"stats", "-", f, "-"}, "vyrbinlog: standard input can be read only once\n"},
        {{"boots", "-", "-"}, "vyrbinlog: standard input can be read only once\n"},
        {{"dump"}, "vyrbinlog: dump needs at least one FILE\n"},
        {{"stats", "-ojson"}, "vyrbinlog: stats needs at least one FILE\n"},
    };
    for (const auto &c : cases) {
        ToolRun r = run_tool(c.args);
        std::string name = testing::PrintToString(c.args);
        EXPECT_EQ(r.status, 2) << name;
        EXPECT_EQ(r.out, "") << name;
        EXPECT_EQ(r.err.substr(0, c.err_starts.size()), c.err_starts) << name << "\n" << r.err;
        std::string usage = "usage: vyrbinlog " + c.args[0] + " [OPTION]... FILE...\n";
        EXPECT_NE(r.err.find(usage), std::string::npos) << name << "\n" << r.err;
    }

    // Options in front of the command belong to no command, so the usage printed is the tool's
    // own, which begins with the dump form.
    for (const std::vector<std::string> &args : {std::vector<std::string>{"--bogus"}, {"-q", "dump", f}}) {
        ToolRun r = run_tool(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(args[0] == "--bogus" ? "vyrbinlog: unrecognized option '--bogus'\nusage: vyrbinlog dump"
                                                  : "vyrbinlog: invalid option -- 'q'\nusage: vyrbinlog dump"),
                  std::string::npos)
            << r.err;
    }
}

// "--help" must not be searched for among the arguments before they are parsed: right after --desc
// it is the description to look for. The log has a record with just that description, so a correct
// run prints "h" and no usage text.
TEST_F(ToolTest, HelpGivenAsAValueIsAValue)
{
    LogBuilder b;
    b.add(1, "--help", "h", 1, 1700000000000ULL).add(1, "other", "o", 2, 1700000001000ULL);
    std::string f = write_log("hv.vbl", b.bytes);
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"dump", "--desc", "--help", f}, {"dump", "--desc=--help", f}, {"dump", f, "--desc", "--help"}}) {
        ToolRun r = run_tool(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(short_briefs(r.out), Lines({"h"})) << testing::PrintToString(args);
    }
    // Where it is an option, it is help, also after a value.
    ToolRun r = run_tool({"dump", "--desc", "x", "--help", f});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("usage: vyrbinlog dump", 0), 0u) << r.out;
}

// The options a command's --help lists: "-o" and "--output" from
// "  -o, --output=FORMAT   ...", "--merge" from "      --merge   ...".
std::set<std::string> options_in_help(const std::string &help)
{
    std::set<std::string> opts;
    for (const std::string &l : lines(help)) {
        if (l.compare(0, 3, "  -") == 0 && l.size() > 3 && l[3] != '-') {
            // For "  -o, --output=FORMAT" characters 2 and 3 are "-o", and ", --" at position 4
            // says that a long name follows. A short option with no long one ends here.
            opts.insert(l.substr(2, 2));
            if (l.compare(4, 4, ", --") != 0)
                continue;
        } else if (l.compare(0, 8, "      --") != 0) {
            continue;
        }
        size_t at = l.find("--");
        // The name ends at '=', at the '[' of an optional value, or at a space, whichever comes
        // first; a line that ends with the name is taken to its end.
        size_t end = l.find_first_of("=[ ", at);
        opts.insert(l.substr(at, end == std::string::npos ? std::string::npos : end - at));
    }
    return opts;
}

// Help text and parser are compared in two steps: the options printed by --help must equal the set
// written here, and then each option known to any command is tried on each command. An option
// added to one side alone fails one of the two. A new option must be entered in these sets and, if
// it takes a value, in the table of values.
TEST_F(ToolTest, EachCommandsHelpListsExactlyTheOptionsItsParserTakes)
{
    using Set = std::set<std::string>;
    const Set every_command = {"-h", "--help", "--version"};
    const Set common = {"-o", "--output", "--local", "-h", "--help", "--version"};
    const Set filters = {"-t", "--type", "-S", "--since", "-U", "--until", "--desc"};
    const Set dump_only = {"-n", "--lines", "--merge", "--max-bytes", "-f",      "--follow",
                           "-F", "--cursor-file", "-b",  "--boot",      "--clock"};
    const Set schema = {"--schema"};
    const Set jumps = {"--jump-threshold"};
    auto join = [](std::initializer_list<Set> sets) {
        Set all;
        for (const Set &s : sets)
            all.insert(s.begin(), s.end());
        return all;
    };
    const struct {
        const char *cmd;
        Set options;
        const char *args;
    } commands[] = {
        {"dump", join({common, filters, dump_only, schema, jumps}), "FILE..."},
        {"check", join({common, schema, jumps}), "FILE..."},
        {"stats", join({common, filters, schema}), "FILE..."},
        {"boots", join({common, schema, jumps}), "FILE..."},
        {"schema", join({every_command, {"--c-header", "--clickhouse", "--database"}}), "SCHEMA"},
    };
    // A valid value for each option that takes one.
    const std::map<std::string, std::string> values = {
        {"-o", "json"}, {"--output", "json"}, {"-t", "1"},      {"--type", "1"},       {"-S", "0"},
        {"--since", "0"}, {"-U", "0"},        {"--until", "0"}, {"--desc", "x"},       {"-n", "1"},
        {"--lines", "1"}, {"--max-bytes", "1"}, {"--cursor-file", dir.file("h.cursor")},
        {"--schema", ""}, {"-b", "1"}, {"--boot", "-1"}, {"--clock", "corrected"}, {"--jump-threshold", "500"},
        {"--database", "fleet"},
    };
    Set every;
    for (const auto &c : commands) {
        ToolRun help = run_tool({c.cmd, "--help"});
        ASSERT_EQ(help.status, 0) << c.cmd;
        EXPECT_EQ(help.err, "");
        EXPECT_EQ(help.out.rfind(std::string("usage: vyrbinlog ") + c.cmd + " [OPTION]... " + c.args + "\n", 0), 0u);
        EXPECT_EQ(options_in_help(help.out), c.options) << c.cmd << "\n" << help.out;
        EXPECT_EQ(run_tool({c.cmd, "-h"}).out, help.out);
        every.insert(c.options.begin(), c.options.end());
        // Two columns: each option line has its text after at least two spaces.
        for (const std::string &l : lines(help.out)) {
            if (l.compare(0, 3, "  -") != 0 && l.compare(0, 8, "      --") != 0)
                continue;
            size_t gap = l.find("  ", 4);
            ASSERT_NE(gap, std::string::npos) << l;
            EXPECT_NE(l.find_first_not_of(' ', gap), std::string::npos) << l;
        }
    }
    // The number catches a key entered twice, which a map drops without notice, and reminds
    // whoever adds an option to look at this table: without its value the option would fail with a
    // complaint about the missing argument.
    ASSERT_EQ(values.size(), 19u);
    for (const auto &c : commands) {
        for (const std::string &opt : every) {
            std::vector<std::string> args = {c.cmd, opt};
            auto v = values.find(opt);
            if (v != values.end())
                args.push_back(v->second);
            // No FILE: an option the parser takes leads to that complaint
            // (or to help or the version), one it does not take to getopt's.
            ToolRun r = run_tool(args);
            // For example, "check -n 1" must be refused as an invalid option, while "dump -n 1"
            // must get as far as the complaint that no file was given. Help and version end with
            // status 0 before files matter.
            bool taken = c.options.count(opt) != 0;
            bool rejected = r.err.find("unrecognized option") != std::string::npos ||
                            r.err.find("invalid option") != std::string::npos;
            EXPECT_EQ(rejected, !taken) << testing::PrintToString(args) << ": " << r.err;
            if (taken) {
                EXPECT_TRUE(r.status == 0 || r.err.find("needs at least one FILE") != std::string::npos ||
                            r.err.find("takes one SCHEMA file") != std::string::npos)
                    << testing::PrintToString(args) << ": " << r.err;
            }
        }
    }

    ToolRun tool_help = run_tool({"--help"});
    EXPECT_EQ(tool_help.status, 0);
    for (const auto &c : commands)
        EXPECT_NE(tool_help.out.find(std::string("  ") + c.cmd + " "), std::string::npos) << tool_help.out;
    EXPECT_EQ(run_tool({"help", "stats"}).out, run_tool({"stats", "--help"}).out);
    EXPECT_NE(tool_help.out.find("\n       vyrbinlog help [COMMAND]\n"), std::string::npos) << tool_help.out;
    EXPECT_NE(tool_help.out.find("'vyrbinlog help COMMAND'"), std::string::npos) << tool_help.out;
    for (const char *cmd : {"check", "stats"})
        EXPECT_NE(run_tool({cmd, "--help"}).out.find("earliest and latest"), std::string::npos) << cmd;
    ToolRun version = run_tool({"--version"});
    EXPECT_EQ(version.out.rfind("vyrbinlog ", 0), 0u);
    EXPECT_EQ(run_tool({"dump", "--version"}).out, version.out);
}

TEST_F(ToolTest, SeveralFilesInTheOrderGivenEachLineNamingItsFile)
{
    LogBuilder a = log_of({"a0", "a1"});
    Bytes a_bytes = a.bytes;
    a_bytes.insert(a_bytes.end(), {'j', 'u', 'n', 'k'});
    std::string pa = write_log("app.vbl.1", a_bytes);
    std::string pb = write_log("app.vbl", log_of({"b0"}, 1700000100000ULL).bytes);
    std::string missing = dir.file("missing.vbl");

    // Files are printed one after the other in the order of the arguments, not by name or time.
    // Offsets start again at 0 in each file, which is why each line, damage lines too, must say
    // which file it is about.
    ToolRun r = run_tool({"dump", pa, pb});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(lines(r.out), Lines({pa + ": @0 2023-11-14T22:13:20.000Z mono 1000 type 1 desc \"\" data \"a0\"",
                                   pa + ": @24 2023-11-14T22:13:20.001Z mono 1001 type 1 desc \"\" data \"a1\"",
                                   pa + ": @48 damaged: garbage, 4 bytes",
                                   pb + ": @0 2023-11-14T22:15:00.000Z mono 1000 type 1 desc \"\" data \"b0\""}));

    r = run_tool({"dump", "-o", "json", pa, pb});
    std::vector<JsonObject> objs = json_lines(r.out);
    ASSERT_EQ(objs.size(), 4u);
    // "file" is the last key, so the keys before it keep the order they have with a single file.
    EXPECT_EQ(objs[0].keys(), Lines({"offset", "type", "mono_ms", "utc_ms", "utc", "desc", "data", "desc_text",
                                     "data_text", "file"}));
    EXPECT_EQ(objs[2].keys(), Lines({"offset", "damage", "length", "file"}));
    const char *want_files[] = {pa.c_str(), pa.c_str(), pa.c_str(), pb.c_str()};
    for (size_t i = 0; i < objs.size(); i++)
        EXPECT_EQ(objs[i]["file"], want_files[i]) << i;

    // One file: no prefix, no "file" key.
    r = run_tool({"dump", "-o", "json", pb});
    ASSERT_EQ(json_lines(r.out).size(), 1u);
    EXPECT_FALSE(json_lines(r.out)[0].has("file"));
    EXPECT_EQ(run_tool({"dump", pb}).out.rfind("@0 ", 0), 0u);

    // A file that cannot be read is reported; the others are still printed.
    r = run_tool({"dump", pa, missing, pb});
    // The unreadable file makes the status 2 although the first file also has damage, which alone
    // would give 1.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(short_briefs(r.out), Lines({pa + ": a0", pa + ": a1", pa + ": damage", pb + ": b0"}));
    EXPECT_EQ(r.err, "vyrbinlog: " + missing + ": No such file or directory\n");

    // "-" is standard input, among other files too.
    r = run_with_input({"dump", "-", pb}, a_bytes);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(short_briefs(r.out), Lines({"-: a0", "-: a1", "-: damage", pb + ": b0"}));
}

// A file name in a short line is escaped as a description is, so no escape
// sequence or line end in a name reaches the terminal; a plain name is
// printed as it is.
TEST_F(ToolTest, ShortLinesEscapeFileNames)
{
    Bytes log = log_of({"a0"}).bytes;
    log.insert(log.end(), {'j', 'u', 'n', 'k'});
    std::string plain = write_log("plain.vbl", log);
    // In the last name c3 a9 is a valid letter and is kept; e9 on its own is not valid UTF-8, and
    // c2 85 encodes a control character, so these bytes are written as hex escapes. The shown text
    // includes the closing quote, while the opening one is put before the directory.
    const struct {
        std::string name;
        std::string shown; // after the directory and its '/'
    } cases[] = {
        {"\x1b[2Jred.vbl", "\\x1b[2Jred.vbl\""},
        {"two\nlines\t.vbl", "two\\nlines\\t.vbl\""},
        {"say \"hi\" \\.vbl", "say \\\"hi\\\" \\\\.vbl\""},
        {"caf\xc3\xa9\xe9\xc2\x85.vbl", "caf\xc3\xa9\\xe9\\xc2\\x85.vbl\""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.shown);
        std::string path = write_log(c.name, log);
        std::string quoted = "\"" + dir.file("") + c.shown;
        ToolRun r = run_tool({"dump", path, plain});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(lines(r.out), Lines({quoted + ": @0 2023-11-14T22:13:20.000Z mono 1000 type 1 desc \"\" data \"a0\"",
                                       quoted + ": @24 damaged: garbage, 4 bytes",
                                       plain + ": @0 2023-11-14T22:13:20.000Z mono 1000 type 1 desc \"\" data \"a0\"",
                                       plain + ": @24 damaged: garbage, 4 bytes"}));
        r = run_tool({"check", path});
        // The 12 characters after the name are ": 1 record, ", enough to show that the escaped
        // name is followed directly by the summary.
        EXPECT_EQ(r.out.substr(0, quoted.size() + 12), quoted + ": 1 record, ");
        ToolRun boots = run_tool({"boots", plain, path});
        EXPECT_NE(boots.out.find("@0  " + quoted + "@0  "), std::string::npos) << boots.out;
        for (const std::string &out : {run_tool({"dump", path, plain}).out, r.out, boots.out})
            for (char ch : out)
                EXPECT_TRUE(ch == '\n' || static_cast<unsigned char>(ch) >= 0x20) << "raw byte " << static_cast<int>(ch);
    }
}

// Records of type 1 with the given payloads and times, from base.
LogBuilder timed_log(const std::vector<std::pair<std::string, uint64_t>> &records, uint64_t base = 1700000000000ULL)
{
    LogBuilder b;
    for (const auto &r : records)
        b.add(1, "", r.first, 1, base + r.second);
    return b;
}

// At each step the merge takes the earliest among the next records of the files, so it is not a
// sort of all records. After b0 the candidates are a1, b1 and c0, all at 30; with a given first,
// a1 and a2 go out, and then a3 at 20 is the earliest of the next ones. The status follows from
// whether the damaged file takes part.
TEST_F(ToolTest, MergeInterleavesByWallClockKeepingEachFilesOrder)
{
    LogBuilder a = timed_log({{"a0", 10}, {"a1", 30}, {"a2", 30}, {"a3", 20}, {"a4", 50}});
    Bytes a_bytes = a.bytes; // damage between a3 and a4
    a_bytes.insert(a_bytes.begin() + static_cast<long>(a.offsets[4]), {'j', 'u', 'n', 'k'});
    std::string pa = write_log("a.vbl", a_bytes);
    std::string pb = write_log("b.vbl", timed_log({{"b0", 20}, {"b1", 30}, {"b2", 40}}).bytes);
    std::string pc = write_log("c.vbl", timed_log({{"c0", 30}}).bytes);

    const struct {
        std::vector<std::string> files;
        Lines want;
    } cases[] = {
        // a1, b1 and c0 tie: the file given first goes first. a3 is earlier
        // than b1 but later in its own file than a2, and stays after it.
        // a's damage comes right after a3, the record before it.
        {{pa, pb, pc},
         {"a: a0", "b: b0", "a: a1", "a: a2", "a: a3", "a: damage", "b: b1", "c: c0", "b: b2", "a: a4"}},
        {{pc, pb, pa},
         {"a: a0", "b: b0", "c: c0", "b: b1", "a: a1", "a: a2", "a: a3", "a: damage", "b: b2", "a: a4"}},
        {{pb, pc}, {"b: b0", "b: b1", "c: c0", "b: b2"}},
    };
    // Replaces the long temporary path at the front of a line by one letter, to match the short
    // lists above. The ": " is part of the comparison, so a path is not mistaken for the beginning
    // of another.
    auto name_of = [&](std::string l) {
        for (const auto &p : {std::make_pair(pa, "a"), std::make_pair(pb, "b"), std::make_pair(pc, "c")})
            if (l.compare(0, p.first.size() + 2, p.first + ": ") == 0)
                l.replace(0, p.first.size(), p.second);
        return l;
    };
    for (const auto &c : cases) {
        ToolRun r = run_tool(concat({"dump", "--merge"}, c.files));
        Lines got;
        for (const std::string &l : short_briefs(r.out))
            got.push_back(name_of(l));
        EXPECT_EQ(got, c.want) << testing::PrintToString(c.files);
        bool damaged = std::find(c.files.begin(), c.files.end(), pa) != c.files.end();
        EXPECT_EQ(r.status, damaged ? 1 : 0);
    }
    // One file: its own order.
    EXPECT_EQ(short_briefs(run_tool({"dump", "--merge", pa}).out), Lines({"a0", "a1", "a2", "a3", "damage", "a4"}));
}

// -n N prints every damaged region and the last N records of what the same
// command prints without it, in the same order: whether the files are read
// twice (regular files) or kept in memory (a pipe), one after another or
// merged, with filters or not.
TEST_F(ToolTest, LastRecordsCountOverAllFilesInOutputOrder)
{
    LogBuilder a = timed_log({{"a0", 10}, {"a1", 30}, {"a2", 35}, {"a3", 20}, {"a4", 50}});
    Bytes a_bytes = a.bytes;
    // The later place is filled first. Inserting at the front before that would move every record
    // by four bytes, and a.offsets[2] would no longer point at the start of a2.
    a_bytes.insert(a_bytes.begin() + static_cast<long>(a.offsets[2]), {'j', 'u', 'n', 'k'});
    a_bytes.insert(a_bytes.begin(), {'z', 'z', 'z', 'z'});
    LogBuilder b;
    for (unsigned i = 0; i < 6; i++)
        b.add(1 + i % 2, "", "b" + std::to_string(i), 1, 1700000000000ULL + 5 + i * 9);
    Bytes b_bytes = b.bytes;
    b_bytes.insert(b_bytes.end(), {'V', 'Y'}); // cut at the end
    std::string pa = write_log("a.vbl", a_bytes);
    std::string pb = write_log("b.vbl", b_bytes);

    // Works out from the full output what -n must print, so the cases need no lists written by
    // hand. It takes lines in output order and thus covers merged and filtered output without
    // knowing how either was made.
    auto expected = [](const std::string &full, uint64_t n) {
        Lines all = lines(full);
        uint64_t records = 0;
        for (const std::string &l : all)
            records += l.find(" damaged: ") == std::string::npos ? 1 : 0;
        // The window: from the oldest of the last n records on, or all of
        // the output when there are fewer; damage inside it is shown.
        Lines want;
        uint64_t seen = 0;
        for (const std::string &l : all) {
            bool damage = l.find(" damaged: ") != std::string::npos;
            // seen counts the records before this line. With 11 records and n = 3, a record is
            // inside from seen = 8 on, the ninth one; damage needs seen = 9, because it has to
            // come after the ninth record and not before it. With fewer than n records all lines
            // are inside.
            bool in_window = records < n || seen + n >= records + (damage ? 1 : 0);
            seen += damage ? 0 : 1;
            if (in_window && n > 0)
                want.push_back(l);
        }
        return want;
    };
    auto any_damage = [](const Lines &l) {
        return std::any_of(l.begin(), l.end(), [](const std::string &s) { return s.find(" damaged: ") != std::string::npos; });
    };
    const std::vector<std::string> variants[] = {{}, {"--merge"}, {"--type", "1"}, {"--merge", "--type", "2"}};
    int cases = 0;
    for (const auto &v : variants) {
        for (bool piped : {false, true}) {
            std::vector<std::string> files = {piped ? "-" : pa, pb};
            // The same bytes are offered on standard input in both variants; when the file is
            // named instead of "-", the tool has no reason to read them.
            ToolRun full = run_with_input(concat(concat({"dump"}, v), files), a_bytes);
            ASSERT_EQ(full.status, 1);
            // Guards against a comparison that proves nothing: if the full output were almost
            // empty, each window would match it trivially.
            ASSERT_GE(lines(full.out).size(), 5u);
            for (uint64_t n : {0, 1, 2, 3, 5, 8, 100}) {
                std::vector<std::string> args = concat(concat({"dump", "-n", std::to_string(n)}, v), files);
                SCOPED_TRACE(testing::PrintToString(args));
                ToolRun r = run_with_input(args, a_bytes);
                Lines want = expected(full.out, n);
                EXPECT_EQ(r.status, any_damage(want) ? 1 : 0) << r.err;
                EXPECT_EQ(lines(r.out), want);
                cases++;
            }
        }
    }
    // Four sets of options, two ways to read the first file and seven values of n make 56 runs.
    EXPECT_EQ(cases, 56);
}

// Numbers of every length up to the 48 bits a time has, and types up to
// 65535, are written exactly.
TEST_F(ToolTest, NumbersOfEveryLengthAreExact)
{
    // The lengths change at 9 and 10, 99 and 100 and so on, where a mistake in writing digits
    // would show. The masked value is 148375815127039, and the last one is 281474976710655, the
    // largest that 48 bits hold.
    const uint64_t values[] = {0, 9, 10, 99, 100, 999, 1000, 9999, 10000, 99999, 1234567, 99999999,
                               100000000, 123456789012, 9999999999999999 & 0xffffffffffffULL,
                               (1ULL << 48) - 1};
    const unsigned types[] = {0, 9, 10, 100, 65535};
    LogBuilder b;
    for (size_t i = 0; i < std::size(values); i++)
        b.add(types[i % std::size(types)], "d", "x", values[i], values[std::size(values) - 1 - i]);
    std::string path = write_log("numbers.vbl", b.bytes);
    std::vector<JsonObject> objs = json_lines(run_tool({"dump", "-o", "json", path}).out);
    ASSERT_EQ(objs.size(), std::size(values));
    for (size_t i = 0; i < std::size(values); i++) {
        EXPECT_EQ(objs[i]["mono_ms"], std::to_string(values[i]));
        EXPECT_EQ(objs[i]["utc_ms"], std::to_string(values[std::size(values) - 1 - i]));
        EXPECT_EQ(objs[i]["type"], std::to_string(types[i % std::size(types)]));
        EXPECT_EQ(objs[i]["offset"], std::to_string(i * 24));
    }
}

TEST_F(ToolTest, PrintableUtf8IsTextEverythingElseHex)
{
    // The same bytes serve as description and as data, so both fields go through the same choice.
    // The name that follows "C1 CSI" has its bytes in two literals because a hex escape takes all
    // hex digits behind it, and the "31" would become part of it. The NUL case gives its length,
    // since the text would otherwise end at the NUL.
    const struct {
        const char *name;
        std::string bytes;
        bool text_in_json; // desc_text and data_text present
        std::string shown; // in the short format; empty: as hex
    } cases[] = {
        {"ASCII", "worker-2", true, "\"worker-2\""},
        {"UTF-8", "h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80", true, "\"h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80\""},
        {"quote and backslash", "a\"b\\c", true, "\"a\\\"b\\\\c\""},
        {"empty", "", true, "\"\""},
        {"tab and newline: C escapes in short, no text in JSON", "a\tb\n", false, "\"a\\tb\\n\""},
        {"ESC sequence", "\x1b[31mred", false, ""},
        {"C1 CSI", "\xc2\x9b" "31m", false, ""},
        {"C1 NEL", "x\xc2\x85", false, ""},
        {"DEL", "a\x7f", false, ""},
        {"NUL", std::string("a\0b", 3), false, ""},
        {"overlong '/'", "\xc0\xaf", false, ""},
        {"overlong three bytes", "\xe0\x80\xaf", false, ""},
        {"surrogate", "\xed\xa0\x80", false, ""},
        {"above U+10FFFF", "\xf4\x90\x80\x80", false, ""},
        {"sequence cut at the end", "ab\xe2\x82", false, ""},
        {"Latin-1", "caf\xe9", false, ""},
        // Longer than the sixteen bytes that are looked at in one step.
        {"long ASCII", std::string(45, 'x'), true, "\"" + std::string(45, 'x') + "\""},
        {"quote after sixteen", "0123456789abcdef\"0123456789", true, "\"0123456789abcdef\\\"0123456789\""},
        {"UTF-8 after sixteen", "0123456789abcdef\xc3\xa9", true, "\"0123456789abcdef\xc3\xa9\""},
        {"ESC after sixteen", "0123456789abcdefghij\x1b[0m", false, ""},
        {"DEL after sixteen", "0123456789abcdefghij\x7f", false, ""},
        {"C1 after thirty-two", std::string(32, 'y') + "\xc2\x9b", false, ""},
    };
    LogBuilder b;
    for (const auto &c : cases)
        b.add(3, c.bytes, c.bytes, 1, 1700000000000ULL);
    std::string path = write_log("text.vbl", b.bytes);

    ToolRun s = run_tool({"dump", path});
    ToolRun j = run_tool({"dump", "-o", "json", path});
    Lines short_lines = lines(s.out);
    std::vector<JsonObject> objs = json_lines(j.out);
    ASSERT_EQ(short_lines.size(), std::size(cases));
    ASSERT_EQ(objs.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); i++) {
        const auto &c = cases[i];
        SCOPED_TRACE(c.name);
        std::string shown = c.shown.empty() ? hex_of(c.bytes) : c.shown;
        std::string tail = " desc " + shown + " data " + shown;
        // Compares the end of the line alone, as the offset and times in front are not the
        // subject. Taking the smaller of the two lengths keeps the subtraction from wrapping when
        // a line is shorter than expected.
        EXPECT_EQ(short_lines[i].substr(short_lines[i].size() - std::min(tail.size(), short_lines[i].size())), tail);
        EXPECT_EQ(objs[i]["desc"], hex_of(c.bytes));
        EXPECT_EQ(objs[i].has("desc_text"), c.text_in_json);
        EXPECT_EQ(objs[i].has("data_text"), c.text_in_json);
        if (c.text_in_json) {
            EXPECT_EQ(objs[i]["desc_text"], c.bytes); // as jq compares it
            EXPECT_EQ(objs[i]["data_text"], c.bytes);
        }
    }
    // No control character reaches the terminal, C1 included.
    for (size_t i = 0; i < s.out.size(); i++) {
        auto c = static_cast<unsigned char>(s.out[i]);
        EXPECT_TRUE(c == '\n' || (c >= 0x20 && c != 0x7f)) << "byte " << static_cast<int>(c) << " at " << i;
        // In UTF-8 the control characters U+0080 to U+009F are c2 followed by 80 to 9f, so looking
        // at single bytes would not find them. From a0 on the pair is an ordinary character.
        if (c == 0xc2 && i + 1 < s.out.size()) {
            EXPECT_FALSE(static_cast<unsigned char>(s.out[i + 1]) < 0xa0) << "C1 control at " << i;
        }
    }
}

// The whole description must match: "worker-" finds nothing although four descriptions begin with
// it. Repeating --desc widens the choice, while another filter such as -t narrows it. An empty
// value is a value too and selects the record without description.
TEST_F(ToolTest, DescKeepsRecordsWithExactlyThatDescription)
{
    LogBuilder b;
    const char *descs[] = {"worker-1", "worker-2", "worker-22", "worker", "", "worker-2"};
    for (size_t i = 0; i < std::size(descs); i++)
        b.add(1, descs[i], "r" + std::to_string(i), 1, 1700000000000ULL + i);
    // Two bytes, the second of them NUL. The last case asks for ff alone and must not find this
    // record, which it would if the comparison stopped at the NUL.
    b.add(1, std::string("\xff\x00", 2), "bin", 1, 1700000000100ULL);
    std::string path = write_log("desc.vbl", b.bytes);
    const struct {
        std::vector<std::string> args;
        Lines want;
    } cases[] = {
        {{"--desc", "worker-2"}, {"r1", "r5"}},
        {{"--desc", "worker-2", "--desc", "worker"}, {"r1", "r3", "r5"}},
        {{"--desc="}, {"r4"}},
        {{"--desc", "worker-2", "-t", "2"}, {}},
        {{"--desc", "worker-", "-n", "1"}, {}},
        {{"--desc", std::string("\xff", 1)}, {}},
    };
    for (const auto &c : cases) {
        ToolRun r = run_tool(concat(concat({"dump"}, c.args), {path}));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(short_briefs(r.out), c.want) << testing::PrintToString(c.args);
    }
    ToolRun stats = run_tool({"stats", "-o", "json", "--desc", "worker-2", path});
    EXPECT_NE(stats.out.find("{\"total\":true,\"records\":2,"), std::string::npos) << stats.out;
}

// The limit counts bytes of the field itself, not of what is printed: a"b cut at 2 prints the
// quote as an escape of two characters and still leaves out one byte. Three letters of two bytes
// each, cut at 3, keep just the first, because the second would be split, and 4 bytes are left
// out.
TEST_F(ToolTest, MaxBytesCutsLongFieldsAndSaysHowMuchIsLeftOut)
{
    const struct {
        std::string data;
        const char *max;
        std::string shown;
    } cases[] = {
        {"abcdefgh", "3", "\"abc\"... (+5 bytes)"},
        {"abcdefgh", "7", "\"abcdefg\"... (+1 byte)"},
        {"abcdefgh", "8", "\"abcdefgh\""},
        {"abcdefgh", "100", "\"abcdefgh\""},
        {"abcdefgh", "0", "\"\"... (+8 bytes)"},
        {"a\"b", "2", "\"a\\\"\"... (+1 byte)"},
        // Text is cut where a character begins, never inside one.
        {"\xc3\xa9\xc3\xa9\xc3\xa9", "3", "\"\xc3\xa9\"... (+4 bytes)"},
        {"\xc3\xa9\xc3\xa9\xc3\xa9", "4", "\"\xc3\xa9\xc3\xa9\"... (+2 bytes)"},
        {"\x01\x02\x03\x04", "2", "0102... (+2 bytes)"},
        {"\x01\x02\x03\x04", "3", "010203... (+1 byte)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.data + " " + c.max);
        LogBuilder b;
        b.add(1, "", c.data, 1, 1700000000000ULL);
        std::string path = write_log("cut.vbl", b.bytes);
        ToolRun r = run_tool({"dump", "--max-bytes", c.max, path});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "@0 2023-11-14T22:13:20.000Z mono 1 type 1 desc \"\" data " + c.shown + "\n");
        ToolRun j = run_tool({"dump", "-o", "json", "--max-bytes", c.max, path});
        // Programs that read the JSON need the whole field, so the option must leave it alone.
        EXPECT_EQ(json_lines(j.out).at(0)["data"], hex_of(c.data)) << "JSON is never cut";
    }
    LogBuilder b;
    b.add(1, "worker-1", "x", 1, 1700000000000ULL);
    // The description is cut by the same limit: "worker-1" has 8 bytes, 6 are kept and 2 are
    // reported.
    ToolRun r = run_tool({"dump", "--max-bytes=6", write_log("desc-cut.vbl", b.bytes)});
    EXPECT_NE(r.out.find(" desc \"worker\"... (+2 bytes) data \"x\"\n"), std::string::npos) << r.out;
}

TEST_F(ToolTest, LocalPrintsLocalTimeWithItsOffset)
{
    // Must be in place before the first tool starts and stays for the whole test. Berlin has a
    // different offset in winter and in summer, so a fixed offset taken from the current date
    // would get one of the two records wrong.
    ScopedEnv tz("TZ", "Europe/Berlin");
    LogBuilder b;
    b.add(1, "", "w", 1, 1700000000123ULL); // winter: +01:00
    b.add(1, "", "s", 2, 1690000000000ULL); // summer: +02:00
    std::string path = write_log("local.vbl", b.bytes);

    ToolRun r = run_tool({"dump", "--local", path});
    EXPECT_EQ(lines(r.out), Lines({"@0 2023-11-14T23:13:20.123+01:00 mono 1 type 1 desc \"\" data \"w\"",
                                   "@24 2023-07-22T06:26:40.000+02:00 mono 2 type 1 desc \"\" data \"s\""}));
    // UTC without --local, whatever TZ says; JSON keeps UTC.
    EXPECT_EQ(lines(run_tool({"dump", path}).out).at(0).substr(0, 28), "@0 2023-11-14T22:13:20.123Z ");
    std::vector<JsonObject> objs = json_lines(run_tool({"dump", "-o", "json", "--local", path}).out);
    ASSERT_EQ(objs.size(), 2u);
    EXPECT_EQ(objs[0]["utc"], "2023-11-14T22:13:20.123Z");

    // The second record has the later monotonic time but lies about 115 days earlier by wall
    // clock. This is the one clock jump counted, and it is why the range starts with the second
    // record: it runs from the earliest to the latest time, not from the first record to the last.
    EXPECT_EQ(run_tool({"check", "--local", path}).out,
              path + ": 2 records, 0 damaged regions (0 bytes), 2023-07-22T06:26:40.000+02:00 .. "
                     "2023-11-14T23:13:20.123+01:00, 1 boot, 1 clock jump\n");
    EXPECT_EQ(lines(run_tool({"stats", "--local", path}).out).at(2),
              "total              2             48  2023-07-22T06:26:40.000+02:00  2023-11-14T23:13:20.123+01:00");

    // A time without a zone is local time too.
    EXPECT_EQ(short_briefs(run_tool({"dump", "--since", "2023-11-14T23:13:20", path}).out), Lines({"w"}));
    EXPECT_EQ(short_briefs(run_tool({"dump", "--until", "2023-11-14 23:13:20", path}).out), Lines({"s"}));
}

TEST_F(ToolTest, SinceAndUntilTakeTheUsualTimeForms)
{
    ScopedEnv tz("TZ", "UTC");
    LogBuilder b;
    for (unsigned i = 0; i < 6; i++)
        b.add(1, "", "t" + std::to_string(i), i, 1700000000000ULL + i * 1000); // 22:13:20Z + i s
    std::string path = write_log("times.vbl", b.bytes);
    // The records lie at 22:13:20 to 22:13:25. Both bounds are inclusive, so the same time for
    // both selects t1. Missing seconds mean :00, which puts 22:13 before all records, and a bare
    // date means its midnight. Offsets are taken into account: 17:13:23-0500 is 22:13:23 UTC.
    // Times relative to now lie after all of these records.
    const struct {
        std::vector<std::string> args;
        Lines want;
    } cases[] = {
        {{"--since", "1700000003000"}, {"t3", "t4", "t5"}},
        {{"--since", "2023-11-14T22:13:23Z"}, {"t3", "t4", "t5"}},
        {{"--since", "2023-11-14 22:13:23Z"}, {"t3", "t4", "t5"}},
        {{"--since", "2023-11-14T22:13:22.999999999Z"}, {"t3", "t4", "t5"}},
        {{"--since", "2023-11-14T22:13:23.001Z"}, {"t4", "t5"}},
        {{"--since", "2023-11-14T23:13:23+01:00"}, {"t3", "t4", "t5"}},
        {{"--since", "2023-11-14T17:13:23-0500"}, {"t3", "t4", "t5"}},
        {{"--since", "2023-11-14T22:13:23"}, {"t3", "t4", "t5"}}, // local, and TZ is UTC
        {{"--until", "2023-11-14T22:13Z"}, {}},
        {{"--since", "2023-11-14T22:13Z"}, {"t0", "t1", "t2", "t3", "t4", "t5"}},
        {{"--since", "2023-11-14"}, {"t0", "t1", "t2", "t3", "t4", "t5"}},
        {{"--since", "2023-11-15"}, {}},
        {{"--since", "2023-11-14T22:13:21Z", "--until", "2023-11-14T22:13:21Z"}, {"t1"}},
        {{"--since", "-1h"}, {}},
        {{"--until", "-1h"}, {"t0", "t1", "t2", "t3", "t4", "t5"}},
        {{"--since", "yesterday"}, {}},
        {{"--until", "now"}, {"t0", "t1", "t2", "t3", "t4", "t5"}},
    };
    for (const auto &c : cases) {
        ToolRun r = run_tool(concat(concat({"dump"}, c.args), {path}));
        EXPECT_EQ(r.status, 0) << testing::PrintToString(c.args) << ": " << r.err;
        EXPECT_EQ(short_briefs(r.out), c.want) << testing::PrintToString(c.args);
    }

    // Relative times count from now.
    auto now = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    LogBuilder recent;
    // The gaps leave at least half an hour on either side of each bound used below, so the time
    // the test itself takes cannot change a result.
    recent.add(1, "", "2h ago", 1, now - 2 * 3600 * 1000).add(1, "", "10min ago", 2, now - 600 * 1000);
    std::string rp = write_log("recent.vbl", recent.bytes);
    EXPECT_EQ(short_briefs(run_tool({"dump", "--since", "-1h", rp}).out), Lines({"10min ago"}));
    // A value that begins with '-' has to be accepted in each form: separate, attached to the
    // short option, and after '='.
    EXPECT_EQ(short_briefs(run_tool({"dump", "-S-1h", rp}).out), Lines({"10min ago"}));
    EXPECT_EQ(short_briefs(run_tool({"dump", "--until=-90min", rp}).out), Lines({"2h ago"}));
    EXPECT_EQ(short_briefs(run_tool({"dump", "--since", "-3h", "--until", "+1h", rp}).out),
              Lines({"2h ago", "10min ago"}));
}

TEST_F(ToolTest, RepeatedTypeAddsToTheList)
{
    LogBuilder b;
    for (unsigned i = 0; i < 6; i++)
        b.add(i % 3, "", "r" + std::to_string(i), i, 1700000000000ULL + i);
    std::string path = write_log("types.vbl", b.bytes);
    // Each form means types 0 and 2. In the last one type 2 is named twice, which must not print
    // its records twice.
    const std::vector<std::string> same[] = {
        {"--type", "0,2"}, {"--type", "0", "--type", "2"}, {"-t0", "-t2"}, {"-t", "2", "--type=0"}, {"-t0,2", "-t2"}};
    for (const auto &args : same) {
        ToolRun r = run_tool(concat(concat({"dump"}, args), {path}));
        EXPECT_EQ(short_briefs(r.out), Lines({"r0", "r2", "r3", "r5"})) << testing::PrintToString(args);
    }
}

TEST_F(ToolTest, CheckJsonAndCountsInTheRightNumber)
{
    LogBuilder one;
    one.add(7, "", "a", 1, 1700000000123ULL);
    Bytes one_bytes = one.bytes;
    one_bytes.push_back(0x56); // a record cut after its first byte
    LogBuilder two;
    two.add(1, "", "b", 1, 1700000002000ULL).add(2, "", "c", 2, 1700000001000ULL);
    // The stray bytes are inserted before c and added after it: two regions of 2 and 3 bytes. The
    // last region starts at 24 + 2 + 24 = 50, the offset expected at the end of this test. The
    // wall clock goes back by one second between b and c, which is not enough to count as a jump.
    Bytes two_bytes = two.bytes;
    two_bytes.insert(two_bytes.begin() + static_cast<long>(two.offsets[1]), {'j', 'u'});
    two_bytes.insert(two_bytes.end(), {'z', 'z', 'z'});
    std::string p1 = write_log("one.vbl", one_bytes);
    std::string p2 = write_log("two.vbl", two_bytes);
    // An empty file is a log with no records and no damage. Its text line leaves the time range
    // out, while the JSON keeps both keys with "-", so that each object has the same keys.
    std::string p0 = write_log("empty.vbl", {});

    ToolRun check = run_tool({"check", p1, p2, p0});
    EXPECT_EQ(check.status, 1);
    EXPECT_EQ(lines(check.out),
              Lines({p1 + ": 1 record, 1 damaged region (1 byte), 2023-11-14T22:13:20.123Z .. 2023-11-14T22:13:20.123Z, "
                          "1 boot, 0 clock jumps",
                     // The earliest and latest times, not the first and last record's.
                     p2 + ": 2 records, 2 damaged regions (5 bytes), 2023-11-14T22:13:21.000Z .. 2023-11-14T22:13:22.000Z, "
                          "1 boot, 0 clock jumps",
                     p0 + ": 0 records, 0 damaged regions (0 bytes), 0 boots, 0 clock jumps"}));

    check = run_tool({"check", "-o", "json", p1, p2, p0});
    EXPECT_EQ(check.status, 1);
    EXPECT_EQ(lines(check.out),
              Lines({"{\"file\":\"" + p1 + "\",\"records\":1,\"bytes\":24,\"damaged_regions\":1,\"damaged_bytes\":1,"
                     "\"first_utc\":\"2023-11-14T22:13:20.123Z\",\"last_utc\":\"2023-11-14T22:13:20.123Z\",\"boots\":1,"
                     "\"clock_jumps\":0}",
                     "{\"file\":\"" + p2 + "\",\"records\":2,\"bytes\":48,\"damaged_regions\":2,\"damaged_bytes\":5,"
                     "\"first_utc\":\"2023-11-14T22:13:21.000Z\",\"last_utc\":\"2023-11-14T22:13:22.000Z\",\"boots\":1,"
                     "\"clock_jumps\":0}",
                     "{\"file\":\"" + p0 + "\",\"records\":0,\"bytes\":0,\"damaged_regions\":0,\"damaged_bytes\":0,"
                     "\"first_utc\":\"-\",\"last_utc\":\"-\",\"boots\":0,\"clock_jumps\":0}"}));
    for (const JsonObject &o : json_lines(check.out))
        EXPECT_TRUE(o.has("file"));
    // A file name is a JSON string, escaped where it must be.
    std::string odd = write_log("q\"uo\\te\tx.vbl", one.bytes);
    std::vector<JsonObject> objs = json_lines(run_tool({"check", "-o", "json", odd}).out);
    ASSERT_EQ(objs.size(), 1u);
    EXPECT_EQ(objs[0]["file"], odd);

    EXPECT_EQ(lines(run_tool({"stats", p1}).out).back(), "damaged: 1 region, 1 byte");
    EXPECT_EQ(lines(run_tool({"stats", p2}).out).back(), "damaged: 2 regions, 5 bytes");
    EXPECT_EQ(lines(run_tool({"dump", p1}).out).back(), "@24 damaged: truncated, 1 byte");
    EXPECT_EQ(lines(run_tool({"dump", p2}).out).back(), "@50 damaged: garbage, 3 bytes");
}

TEST_F(ToolTest, StatsCountsTheRecordsThatPassTheFilters)
{
    LogBuilder b;
    b.add(1, "w1", "aa", 1, 1700000000000ULL)
        .add(2, "w2", "bb", 2, 1700000001000ULL)
        .add(3, "w1", "cc", 3, 1700000002000ULL)
        .add(1, "w2", "dd", 4, 1700000003000ULL);
    Bytes bytes = b.bytes;
    bytes.insert(bytes.end(), {'z', 'z', 'z', 'z'});
    std::string path = write_log("sf.vbl", bytes);
    // Writes one expected line; first and last are the final digit of the second, so 0 and 3 stand
    // for 22:13:20 and 22:13:23. The damage keys are added to the total alone, with the same
    // values in each case, because filters choose records and do not touch damage.
    auto line = [](const char *what, int records, int bytes_, int first, int last) {
        char s[300];
        snprintf(s, sizeof s,
                 "{%s,\"records\":%d,\"bytes\":%d,\"first_utc\":\"2023-11-14T22:13:2%d.000Z\","
                 "\"last_utc\":\"2023-11-14T22:13:2%d.000Z\"",
                 what, records, bytes_, first, last);
        bool total = std::string(what).find("total") != std::string::npos;
        return std::string(s) + (total ? ",\"damaged_regions\":1,\"damaged_bytes\":4}" : "}");
    };
    const struct {
        std::vector<std::string> args;
        Lines want;
    } cases[] = {
        {{"--type", "1", "--type", "3"},
         {line("\"type\":1", 2, 48, 0, 3), line("\"type\":3", 1, 24, 2, 2), line("\"total\":true", 3, 72, 0, 3)}},
        {{"--since", "2023-11-14T22:13:21Z", "--until", "1700000002000"},
         {line("\"type\":2", 1, 24, 1, 1), line("\"type\":3", 1, 24, 2, 2), line("\"total\":true", 2, 48, 1, 2)}},
        {{"-t1", "-S1700000001000"}, {line("\"type\":1", 1, 24, 3, 3), line("\"total\":true", 1, 24, 3, 3)}},
        {{"--desc", "w2"}, {line("\"type\":1", 1, 24, 3, 3), line("\"type\":2", 1, 24, 1, 1),
                            line("\"total\":true", 2, 48, 1, 3)}},
        {{"--type", "9"},
         {"{\"total\":true,\"records\":0,\"bytes\":0,\"first_utc\":\"-\",\"last_utc\":\"-\",\"damaged_regions\":1,"
          "\"damaged_bytes\":4}"}},
    };
    for (const auto &c : cases) {
        ToolRun r = run_tool(concat(concat({"stats", "-o", "json"}, c.args), {path}));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(lines(r.out), c.want) << testing::PrintToString(c.args);
    }
}

// -n with -f, -F or a cursor file reads the file twice as well: the last
// records first, then what follows; a record still being written stays
// held back, and the cursor before it.
TEST_F(ToolTest, LastRecordsThenFollowOrCursor)
{
    LogBuilder b = log_of({"r0", "r1", "r2", "r3", "r4", "r5", "r6"});
    Bytes start = slice(b.bytes, 0, b.offsets[5] + 9); // r5 cut short
    // Cut first, then damaged: the junk after r0 moves the later records by four bytes. The helper
    // below adds this, so r4 is at 96 + 4 = 100 and the cut r5 at 124.
    start.insert(start.begin() + static_cast<long>(b.offsets[1]), {'j', 'u', 'n', 'k'});
    auto shifted = [&](size_t i) { return std::to_string(b.offsets[i] + (i >= 1 ? 4 : 0)); };
    for (const char *mode : {"-f", "-F"}) {
        SCOPED_TRACE(mode);
        std::string path = write_log(std::string("nf") + mode + ".vbl", start);
        ToolProcess tool({"dump", mode, "-n", "2", "-o", "json", path});
        // The unfinished r5 does not count as one of the last two, so r3 and r4 are printed. The
        // junk lies before r3 and is left out.
        EXPECT_EQ(briefs(tool.lines(2)), Lines({"@" + shifted(3) + " r3", "@" + shifted(4) + " r4"}));
        EXPECT_TRUE(tool.lines(1, 300).empty()) << "the cut record is waited for";
        // Nine bytes of r5 are already in the file, so the rest starts nine bytes into it. Once
        // whole it is printed at the offset where it began, and following goes on with r6.
        append_file(path, b.bytes.data() + b.offsets[5] + 9, b.bytes.size() - b.offsets[5] - 9);
        EXPECT_EQ(briefs(tool.lines(2)), Lines({"@" + shifted(5) + " r5", "@" + shifted(6) + " r6"}));
        tool.stop();
        EXPECT_EQ(tool.err(), "");
    }

    std::string path = write_log("ncur.vbl", start);
    std::string cur = dir.file("ncur.cursor");
    ToolRun r = run_tool({"dump", "-n", "1", "-o", "json", "--cursor-file", cur, path});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(briefs(lines(r.out)), Lines({"@" + shifted(4) + " r4", "@" + shifted(5) + " damaged truncated 9"}));
    // The cursor stops at 124, before the cut record, though that record was shown as damage. The
    // next run can then read it whole, and its -n 5 counts from the cursor on, which leaves r5
    // alone to print.
    EXPECT_EQ(text_of(cur), cursor_text(path, b.offsets[5] + 4));
    append_file(path, b.bytes.data() + b.offsets[5] + 9, b.lengths[5] - 9);
    r = run_tool({"dump", "-n", "5", "-o", "json", "--cursor-file", cur, path});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(briefs(lines(r.out)), Lines({"@" + shifted(5) + " r5"}));

    // Standard input cannot be read twice; its records are kept instead.
    r = run_with_input({"dump", "-f", "-n", "1", "-o", "json", "-"}, start);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(briefs(lines(r.out)), Lines({"@" + shifted(4) + " r4", "@" + shifted(5) + " damaged truncated 9"}));
}

} // namespace
} // namespace vyrtest
