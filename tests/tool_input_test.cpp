// The files the tool reads, through the real tool: a rotated set given in
// any order (as a shell glob sorts it) read oldest first, and gzip and zstd
// files read as the plain files they hold (whole, cut, corrupted, from
// standard input, a FIFO or a link, named or not for what they hold), with
// dump, check, stats and boots, and refused by -F and --cursor-file. The
// compressed files are made by the real gzip and zstd programs from logs
// that threads of this process wrote through the library.
#include "log_fixture.h"
#include "test_util.h"
#include "tool_process.h"
#include "tool_run.h"

#ifndef VYRBINLOG_TOOL_XZ
#define VYRBINLOG_TOOL_XZ 0
#endif
#ifndef VYRBINLOG_TOOL_BZIP2
#define VYRBINLOG_TOOL_BZIP2 0
#endif

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <thread>

#include <sys/stat.h>

namespace vyrtest {
namespace {

class ToolInputTest : public ToolFixture {
protected:
    // A log whose records name the file: payload NAME/K.
    std::string named_log(const std::string &name, size_t records, uint64_t utc = 1700000000000ULL)
    {
        std::vector<std::string> payloads;
        for (size_t k = 0; k < records; k++)
            payloads.push_back(name + "/" + std::to_string(k));
        return write_log(name, log_of(payloads, utc).bytes);
    }

    // "NAME" of each run of lines from a file, from dump's "FILE: " prefix,
    // with the directory taken off.
    std::vector<std::string> file_runs(const std::string &out) const
    {
        std::vector<std::string> runs;
        for (const std::string &l : lines(out)) {
            std::string f = l.substr(0, l.find(": @"));
            f = f.substr(f.find_last_of('/') + 1);
            if (runs.empty() || runs.back() != f)
                runs.push_back(f);
        }
        return runs;
    }

    // A damaged compressed file gives the same lines read whole, for -n
    // (a second reading from the start) and from a pipe.
    void expect_same_end_however_read(const std::string &name, const Bytes &damaged)
    {
        std::string f = write_log(name, damaged);
        ToolRun whole = run_tool({"dump", f});
        EXPECT_EQ(whole.status, 1);
        Lines all = lines(whole.out);
        ASSERT_GE(all.size(), 2u);
        EXPECT_NE(all.back().find(" damaged: compressed_corrupt, "), std::string::npos) << all.back();
        for (const char *n : {"1", "3"}) {
            Lines last = lines(run_tool({"dump", "-n", n, f}).out);
            size_t k = std::min(last.size(), all.size());
            EXPECT_EQ(last, Lines(all.end() - static_cast<long>(k), all.end())) << "-n " << n;
        }
        EXPECT_EQ(run_tool_on_pipe({"dump", "-"}, damaged).out, whole.out);
    }

    std::vector<std::string> paths(const std::vector<std::string> &names) const
    {
        std::vector<std::string> p;
        for (const std::string &n : names)
            p.push_back(n == "-" ? n : dir.file(n));
        return p;
    }
};

std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The order dump reads the files in, from the names alone: the files are
// plain whatever their names say, so this holds for every build.
TEST_F(ToolInputTest, RotatedSetIsReadOldestFirstInAnyOrder)
{
    for (const char *n : {"app.vbl", "app.vbl.1", "app.vbl.2", "app.vbl.3.gz", "app.vbl.4.zst", "app.vbl.10",
                          "app.vbl.9", "app.vbl.5.xz", "app.vbl.6.bz2", "other.vbl", "other.vbl.1", "x.vbl", "app.vbl.gz", "app.vbl.01", "app.vbl-20240102",
                          "app.vbl-20240101.gz", "app.vbl-20231231-1704000000.zst", "node", "node-2", "node-1"})
        named_log(n, 1);
    struct Case {
        std::vector<std::string> given;
        std::vector<std::string> read;
    };
    const Case cases[] = {
        // As a glob sorts them: 10 before 2, BASE first.
        {{"app.vbl", "app.vbl.1", "app.vbl.10", "app.vbl.2", "app.vbl.9"},
         {"app.vbl.10", "app.vbl.9", "app.vbl.2", "app.vbl.1", "app.vbl"}},
        // Compressed members by their N.
        {{"app.vbl", "app.vbl.1", "app.vbl.3.gz", "app.vbl.4.zst", "app.vbl.2"},
         {"app.vbl.4.zst", "app.vbl.3.gz", "app.vbl.2", "app.vbl.1", "app.vbl"}},
        {{"app.vbl", "app.vbl.5.xz", "app.vbl.1", "app.vbl.6.bz2", "app.vbl.2"},
         {"app.vbl.6.bz2", "app.vbl.5.xz", "app.vbl.2", "app.vbl.1", "app.vbl"}},
        // Other files keep their places; the set takes its first member's.
        {{"x.vbl", "app.vbl", "other.vbl", "app.vbl.2", "app.vbl.1"},
         {"x.vbl", "app.vbl.2", "app.vbl.1", "app.vbl", "other.vbl"}},
        // Two sets, each in its own place.
        {{"other.vbl", "app.vbl", "other.vbl.1", "app.vbl.1"}, {"other.vbl.1", "other.vbl", "app.vbl.1", "app.vbl"}},
        // BASE.gz is a file of its own (a rotator never compresses BASE);
        // 01 is N 1, after 2, and with the same N as .1 the order given.
        {{"app.vbl.gz", "app.vbl.1", "app.vbl.01", "app.vbl.2"}, {"app.vbl.gz", "app.vbl.2", "app.vbl.1", "app.vbl.01"}},
        // Already in history order: unchanged.
        {{"app.vbl.2", "app.vbl.1", "app.vbl"}, {"app.vbl.2", "app.vbl.1", "app.vbl"}},
        // logrotate's dateext names sort by date in a glob already, but BASE
        // sorts first; numbered names are older than dated ones. A suffix that
        // is no date makes no set.
        {{"app.vbl", "app.vbl-20231231-1704000000.zst", "app.vbl-20240101.gz", "app.vbl-20240102"},
         {"app.vbl-20231231-1704000000.zst", "app.vbl-20240101.gz", "app.vbl-20240102", "app.vbl"}},
        {{"app.vbl-20240102", "app.vbl", "app.vbl.1", "app.vbl-20240101.gz"},
         {"app.vbl.1", "app.vbl-20240101.gz", "app.vbl-20240102", "app.vbl"}},
        {{"node", "node-2", "node-1"}, {"node", "node-2", "node-1"}},
        // A name given twice stays where it is, each time.
        {{"app.vbl", "app.vbl.2", "app.vbl", "app.vbl.1"}, {"app.vbl", "app.vbl.2", "app.vbl.1", "app.vbl"}},
    };
    for (const Case &c : cases) {
        ToolRun r = run_tool(with({"dump"}, paths(c.given)));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(file_runs(r.out), c.read) << r.out;
    }

    // check prints its lines in the same order; stdin keeps its place after
    // the set, which is where its first member was given.
    Bytes stdin_log = log_of({"stdin"}).bytes;
    ToolRun r = run_tool_on_pipe(with({"check"}, paths({"app.vbl", "-", "app.vbl.1"})), stdin_log);
    EXPECT_EQ(r.status, 0) << r.err;
    Lines got = lines(r.out);
    ASSERT_EQ(got.size(), 3u) << r.out;
    EXPECT_EQ(got[0].rfind(dir.file("app.vbl.1") + ": ", 0), 0u) << r.out;
    EXPECT_EQ(got[1].rfind(dir.file("app.vbl") + ": ", 0), 0u) << r.out;
    EXPECT_EQ(got[2].rfind("-: ", 0), 0u) << r.out;
}

// --merge orders by time as before: on a tie the file given first comes
// first, whatever the names.
TEST_F(ToolInputTest, MergeKeepsTheOrderGivenForTies)
{
    std::string base = named_log("app.vbl", 2, 1700000000000ULL);
    std::string old = named_log("app.vbl.1", 2, 1700000000000ULL);
    ToolRun r = run_tool({"dump", "--merge", "-o", "json", base, old});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(briefs(lines(r.out)), Lines({"@0 app.vbl/0", "@0 app.vbl.1/0", "@32 app.vbl/1", "@32 app.vbl.1/1"}));
}

// boots and dump --boot read a set given in glob order as one history: the
// boot that begins in app.vbl.2 and goes on in app.vbl.10's successor.
TEST_F(ToolInputTest, BootsAndBootSelectionReadTheSetAsOneHistory)
{
    // Boot 1 in .10 and .2, boot 2 (monotonic time back to 1, 100 s later)
    // in .1 and BASE.
    LogBuilder b10, b2, b1, base;
    b10.add(1, "", "a", 1000, 1700000000000ULL);
    b2.add(1, "", "b", 2000, 1700000001000ULL);
    b1.add(1, "", "c", 1, 1700000100000ULL);
    base.add(1, "", "d", 2, 1700000100001ULL);
    std::vector<std::string> glob = {write_log("app.vbl", base.bytes), write_log("app.vbl.1", b1.bytes),
                                     write_log("app.vbl.10", b10.bytes), write_log("app.vbl.2", b2.bytes)};
    ToolRun r = run_tool(with({"boots", "-o", "json"}, glob));
    EXPECT_EQ(r.status, 0) << r.err;
    Lines boots = lines(r.out);
    ASSERT_EQ(boots.size(), 2u) << r.out;
    EXPECT_NE(boots[0].find("\"first_file\":\"" + glob[2] + "\""), std::string::npos) << boots[0];
    EXPECT_NE(boots[0].find("\"last_file\":\"" + glob[3] + "\""), std::string::npos) << boots[0];
    EXPECT_NE(boots[1].find("\"first_file\":\"" + glob[1] + "\""), std::string::npos) << boots[1];
    EXPECT_NE(boots[1].find("\"last_file\":\"" + glob[0] + "\""), std::string::npos) << boots[1];
    for (const char *n : {"1", "-1"}) {
        r = run_tool(with({"dump", "--boot", n, "-o", "json"}, glob));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(briefs(lines(r.out)), Lines({"@0 a", "@0 b"})) << n;
    }
    r = run_tool(with({"dump", "--boot", "0", "-o", "json"}, glob));
    EXPECT_EQ(briefs(lines(r.out)), Lines({"@0 c", "@0 d"}));
}

// ---- compressed files ----

class CompressedTest : public ToolInputTest {
protected:
    // A log that 4 threads of this process write through the library, a
    // few hundred records each with payloads of several lengths.
    void SetUp() override
    {
        ASSERT_FRESH_PROCESS();
        (void)signal(SIGPIPE, SIG_IGN); // a FIFO's writer is told by EPIPE if the tool stops early
        plain_ = dir.file("threads.vbl");
        ASSERT_EQ(vyrbinlog_setfile(plain_.c_str()), 0);
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; t++) {
            threads.emplace_back([t] {
                const binlog_type type = {static_cast<uint16_t>(t + 1), "thr", 3};
                char data[64];
                for (int k = 0; k < 400; k++) {
                    int n = snprintf(data, sizeof data, "thread %d record %d %.*s", t, k, k % 30, "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx");
                    (void)vyrbinlog_push(&type, data, static_cast<uint32_t>(n));
                }
            });
        }
        for (std::thread &th : threads)
            th.join();
        bytes_ = read_file(plain_);
        ASSERT_GT(bytes_.size(), 40000u);
        json_ = run_tool({"dump", "-o", "json", plain_});
        ASSERT_EQ(json_.status, 0) << json_.err;
    }

    std::string gzip(const std::string &from, const std::string &name)
    {
        std::string to = dir.file(name);
        shell("gzip -c " + sh_word(from) + " >" + sh_word(to));
        return to;
    }
    std::string zstd(const std::string &from, const std::string &name)
    {
        std::string to = dir.file(name);
        shell("zstd -q -c " + sh_word(from) + " >" + sh_word(to));
        return to;
    }
    // The log in two pieces, each compressed on its own, one after the
    // other: concatenated gzip members, or zstd frames.
    std::string two_parts(const char *program, const std::string &name)
    {
        std::string a = write_log(name + ".part1", slice(bytes_, 0, bytes_.size() / 3));
        std::string b = write_log(name + ".part2", slice(bytes_, bytes_.size() / 3, bytes_.size()));
        std::string to = dir.file(name);
        std::string c = std::string(program) + (std::string(program) == "zstd" ? " -q -c " : " -c ");
        shell(c + sh_word(a) + " >" + sh_word(to) + " && " + c + sh_word(b) + " >>" + sh_word(to));
        return to;
    }

    std::string plain_;
    Bytes bytes_;
    ToolRun json_; // dump -o json of the plain log
};

// Every way of handing over a whole compressed log reads as the plain log.
TEST_F(CompressedTest, CompressedLogsReadAsThePlainLog)
{
    SKIP_UNLESS_PACKING(VYRBINLOG_TOOL_GZIP, "gzip");
    SKIP_UNLESS_PACKING(VYRBINLOG_TOOL_ZSTD, "zstd");
    std::string gz = gzip(plain_, "threads.vbl.1.gz");
    std::string link = dir.file("link.vbl");
    ASSERT_EQ(symlink(gz.c_str(), link.c_str()), 0);
    std::string fake_gz = write_log("plain.vbl.2.gz", bytes_); // a plain file named .gz
    const std::string files[] = {
        gz,
        zstd(plain_, "threads.vbl.1.zst"),
        two_parts("gzip", "members.gz"),
        two_parts("zstd", "frames.zst"),
        zstd(plain_, "threads.vbl.3"), // a compressed file named as a plain one
        fake_gz,
        link,
    };
    for (const std::string &f : files) {
        ToolRun r = run_tool({"dump", "-o", "json", f});
        EXPECT_EQ(r.status, 0) << f << ": " << r.err;
        EXPECT_EQ(r.out, json_.out) << f;
        EXPECT_EQ(run_tool({"stats", f}).out, run_tool({"stats", plain_}).out) << f;
        // check names the file; the rest of its line is the plain log's.
        std::string check = run_tool({"check", f}).out;
        std::string want = run_tool({"check", plain_}).out;
        EXPECT_EQ(check.substr(check.find(": ")), want.substr(want.find(": "))) << f;
        // Read twice: the last records and the boot are found by a first pass.
        for (const std::vector<std::string> &opts : {std::vector<std::string>{"-n", "5"}, {"--boot", "0"}, {"--boot", "1", "-n", "1"}, {"--clock=corrected"}})
            EXPECT_EQ(run_tool(with(with({"dump"}, opts), {f})).out, run_tool(with(with({"dump"}, opts), {plain_})).out)
                << f << " " << opts[0];
    }

    // Standard input, from a pipe and from the file itself, and a FIFO.
    for (const std::string &f : {files[0], files[1]}) {
        Bytes packed = read_file(f);
        ToolRun r = run_tool_on_pipe({"dump", "-o", "json", "-"}, packed);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, json_.out) << f;
        r = run_tool_on_pipe({"dump", "-n", "3", "--boot", "1", "-"}, packed);
        EXPECT_EQ(r.out, run_tool({"dump", "-n", "3", plain_}).out) << f;
        // As on a plain pipe, what needs two reads is refused.
        r = run_tool_on_pipe({"dump", "--boot", "0", "-"}, packed);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "vyrbinlog: --boot 0 needs FILEs that can be read twice, not a pipe or standard input\n");
        std::string fifo = dir.file("fifo");
        ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
        std::thread writer([&fifo, &packed] { write_file(fifo, packed); });
        r = run_tool({"dump", "-o", "json", fifo});
        writer.join();
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, json_.out) << f;
        ASSERT_EQ(unlink(fifo.c_str()), 0);
    }
}

// Plain input on a pipe and a FIFO loses none of the bytes looked at to
// tell whether it is compressed, however few there are.
TEST_F(ToolInputTest, PlainPipeKeepsTheBytesLookedAt)
{
    LogBuilder b = log_of({"a", "b"});
    for (size_t cut : {size_t{0}, size_t{1}, size_t{3}, size_t{4}, b.bytes.size()}) {
        Bytes part = slice(b.bytes, 0, cut);
        std::string file = write_log("part.vbl", part);
        ToolRun want = run_tool({"dump", "-o", "json", file});
        ToolRun r = run_tool_on_pipe({"dump", "-o", "json", "-"}, part);
        EXPECT_EQ(r.status, want.status) << cut;
        EXPECT_EQ(r.out, want.out) << cut;
        std::string fifo = dir.file("fifo");
        ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
        std::thread writer([&fifo, &part] { write_file(fifo, part); });
        r = run_tool({"dump", "-o", "json", fifo});
        writer.join();
        EXPECT_EQ(r.out, want.out) << cut;
        ASSERT_EQ(unlink(fifo.c_str()), 0);
    }
}

// A large plain file, which check and stats read ahead on a thread of their
// own, gives what the same bytes give on a FIFO, which they read as a
// stream: counts, damage, times, boots and clock jumps, and the status.
TEST_F(ToolInputTest, LargeFileCountsAsTheSameBytesOnAFifo)
{
    LogBuilder b;
    for (unsigned i = 0; i < 6000; i++)
        b.add(i % 9, "d", std::string(i % 7 == 0 ? 3000 : 200 + i % 300, static_cast<char>('a' + i % 26)),
              1000 + i, (i < 4000 ? 1700000000000ULL : 1700000100000ULL) + i);
    Bytes file = b.bytes;
    Bytes junk(70000, 0x56);
    file.insert(file.begin() + static_cast<long>(b.offsets[3000]), junk.begin(), junk.end());
    file.resize(file.size() - 5);
    ASSERT_GT(file.size(), size_t{4} << 20);
    std::string path = write_log("large.vbl", file);
    std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    for (const std::vector<std::string> &cmd : std::vector<std::vector<std::string>>{
             {"check"}, {"check", "-o", "json"}, {"stats", "-o", "json"}, {"stats"}}) {
        SCOPED_TRACE(cmd[0] + " " + std::to_string(cmd.size()));
        ToolRun r = run_tool(with(cmd, {path}));
        EXPECT_EQ(r.status, 1) << r.err;
        std::thread writer([&fifo, &file] { write_file(fifo, file); });
        ToolRun streamed = run_tool(with(cmd, {fifo}));
        writer.join();
        std::string want = streamed.out;
        for (size_t at = want.find(fifo); at != std::string::npos; at = want.find(fifo, at + 1))
            want.replace(at, fifo.size(), path);
        EXPECT_EQ(r.out, want);
        EXPECT_EQ(r.status, streamed.status);
    }
    ToolRun check = run_tool({"check", path});
    EXPECT_NE(check.out.find(": 5999 records, 2 damaged regions (73019 bytes), "), std::string::npos) << check.out;
    EXPECT_NE(check.out.find(", 1 boot, 1 clock jump"), std::string::npos) << check.out;
}

// A cut or corrupted compressed file: what could be decompressed, then one
// damaged region of the compressed kind, the last line; exit status 1.
TEST_F(CompressedTest, DamagedCompressedFileEndsInOneDamageLine)
{
    SKIP_UNLESS_PACKING(VYRBINLOG_TOOL_GZIP, "gzip");
    SKIP_UNLESS_PACKING(VYRBINLOG_TOOL_ZSTD, "zstd");
    Lines plain = lines(json_.out);
    struct Case {
        std::string file;
        bool cut; // else corrupted
    };
    std::vector<Case> cases;
    for (const std::string &f : {gzip(plain_, "t.gz"), zstd(plain_, "t.zst")}) {
        Bytes packed = read_file(f);
        std::string name = f.substr(f.rfind('/') + 1);
        cases.push_back({write_log(name + ".cut", slice(packed, 0, packed.size() * 2 / 3)), true});
        cases.push_back({write_log(name + ".cut-early", slice(packed, 0, 12)), true});
        Bytes bad = packed;
        bad[bad.size() / 2] ^= 0x55;
        cases.push_back({write_log(name + ".bad", bad), false});
        Bytes bad_tail = packed;
        bad_tail[bad_tail.size() - 2] ^= 0x55; // the trailer: the check of the whole data
        cases.push_back({write_log(name + ".badtail", bad_tail), false});
    }
    for (const Case &c : cases) {
        for (const char *cmd : {"dump", "check", "stats", "boots"}) {
            ToolRun r = run_tool({cmd, "-o", "json", c.file});
            EXPECT_EQ(r.status, 1) << cmd << " " << c.file << ": " << r.err;
        }
        ToolRun r = run_tool({"dump", "-o", "json", c.file});
        Lines got = lines(r.out);
        ASSERT_FALSE(got.empty()) << c.file;
        const char *kind = c.cut ? "\"damage\":\"compressed_truncated\"" : "\"damage\":\"compressed_corrupt\"";
        EXPECT_NE(got.back().find(kind), std::string::npos) << c.file << ": " << got.back();
        EXPECT_EQ(std::count_if(got.begin(), got.end(),
                                [](const std::string &l) { return l.find("\"damage\":\"compressed_") != std::string::npos; }),
                  1) << c.file;
        // A cut file gives a first part of the log's records, the damage
        // starting where the last whole record ends.
        if (c.cut) {
            ASSERT_LE(got.size() - 1, plain.size());
            EXPECT_TRUE(std::equal(got.begin(), got.end() - 1, plain.begin())) << c.file;
            auto offset = [](const std::string &l) { return brief(l).substr(0, brief(l).find(' ')); };
            EXPECT_EQ(offset(got.back()), offset(plain[got.size() - 1])) << c.file;
        }
        std::string short_out = run_tool({"dump", c.file}).out;
        EXPECT_NE(short_out.find(c.cut ? " damaged: compressed_truncated, " : " damaged: compressed_corrupt, "),
                  std::string::npos)
            << short_out;
    }
}

// What the compressors write besides one plain stream reads as the plain
// log too, as their own -d reads it: pzstd's skippable frames (first, and
// between frames), gzip's zero padding after the last member, a zstd window
// of 2 GiB (--long=31 on a stream of unknown size).
TEST_F(CompressedTest, ZstdSkippableFramesGzipPaddingAndLongWindows)
{
    SKIP_UNLESS_PACKING(VYRBINLOG_TOOL_GZIP, "gzip");
    SKIP_UNLESS_PACKING(VYRBINLOG_TOOL_ZSTD, "zstd");
    SKIP_UNLESS_PACKING(VYRBINLOG_TOOL_ZSTD, "pzstd");
    std::string pz = dir.file("p.vbl.1.zst");
    shell("pzstd -q -p 3 -c " + sh_word(plain_) + " >" + sh_word(pz));
    ASSERT_EQ(read_file(pz).at(0), 0x50) << "pzstd writes a skippable frame first";
    // A skippable frame of 5 bytes between two zstd frames, and one at the end.
    std::string frames = two_parts("zstd", "frames.zst");
    Bytes skippable = {0x5a, 0x2a, 0x4d, 0x18, 5, 0, 0, 0, 1, 2, 3, 4, 5};
    Bytes packed = read_file(frames);
    Bytes first = read_file(zstd(dir.file("frames.zst.part1"), "part1.zst"));
    Bytes between = slice(packed, 0, first.size());
    between.insert(between.end(), skippable.begin(), skippable.end());
    between.insert(between.end(), packed.begin() + static_cast<long>(first.size()), packed.end());
    between.insert(between.end(), skippable.begin(), skippable.end());
    std::string skipped = write_log("skipped.zst", between);
    Bytes padded = read_file(gzip(plain_, "padded.gz"));
    padded.resize(padded.size() + 4096, 0);
    std::string long_window = dir.file("long.zst");
    shell("zstd -q --long=31 -c <" + sh_word(plain_) + " >" + sh_word(long_window));
    ASSERT_EQ(read_file(long_window).at(5) >> 3, 21) << "a frame of 2 GiB window (log 31)";
    // A 32-bit build takes windows up to 128 MiB: the 2 GiB one is named there.
    std::vector<std::string> whole = {pz, skipped, write_log("padded.gz", padded)};
    if (sizeof(void *) >= 8) {
        whole.push_back(long_window);
    } else {
        ToolRun r = run_tool({"dump", long_window});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "@0 damaged: compressed_corrupt, 0 bytes\n");
        EXPECT_EQ(r.err, "vyrbinlog: " + long_window + ": a zstd frame's window is over this vyrbinlog's limit of 128 MiB\n");
    }
    for (const std::string &f : whole) {
        ToolRun r = run_tool({"dump", "-o", "json", f});
        EXPECT_EQ(r.status, 0) << f << ": " << r.err;
        EXPECT_EQ(r.out, json_.out) << f;
        EXPECT_EQ(r.err, "") << f;
        EXPECT_EQ(run_tool({"dump", "-n", "5", f}).out, run_tool({"dump", "-n", "5", plain_}).out) << f;
        ToolRun piped = run_tool_on_pipe({"dump", "-o", "json", "-"}, read_file(f));
        EXPECT_EQ(piped.out, json_.out) << f;
    }

    // gzip -d calls anything but zeros after the padding trailing garbage
    // (exit 2): still a damaged file here, as any bytes after a member are.
    Bytes junk = padded;
    junk.push_back('x');
    ToolRun r = run_tool({"dump", write_log("junk.gz", junk)});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(lines(r.out).back().find(" damaged: compressed_corrupt, "), std::string::npos) << r.out;

    // A window over what this build takes (log 32, which no zstd writes on
    // a 64-bit machine) is named on stderr, the damage as before.
    Bytes huge = {0x28, 0xb5, 0x2f, 0xfd, 0x00, 0xb0, 0x01, 0x00, 0x00};
    std::string big = write_log("big.zst", huge);
    r = run_tool({"dump", big});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "@0 damaged: compressed_corrupt, 0 bytes\n");
    std::string limit = sizeof(void *) >= 8 ? "2048" : "128";
    EXPECT_EQ(r.err, "vyrbinlog: " + big + ": a zstd frame's window is over this vyrbinlog's limit of " + limit + " MiB\n");
}

// xz and bzip2 files read as the plain log, with several streams one after
// another (and xz's stream padding), from a file and a pipe; cut or
// corrupted, one compressed damage line last.
TEST_F(CompressedTest, XzAndBzip2FilesReadAsThePlainLog)
{
    SKIP_UNLESS_PACKING(VYRBINLOG_TOOL_XZ, "xz");
    SKIP_UNLESS_PACKING(VYRBINLOG_TOOL_BZIP2, "bzip2");
    auto packed_with = [this](const std::string &cmd, const std::string &from, const std::string &name) {
        std::string to = dir.file(name);
        shell(cmd + " -c " + sh_word(from) + " >>" + sh_word(to));
        return to;
    };
    std::string a = write_log("part1", slice(bytes_, 0, bytes_.size() / 3));
    std::string b = write_log("part2", slice(bytes_, bytes_.size() / 3, bytes_.size()));
    std::string xz2 = packed_with("xz", a, "streams.xz");
    shell("head -c 8 /dev/zero >>" + sh_word(xz2)); // stream padding, a multiple of 4
    packed_with("xz", b, "streams.xz");
    packed_with("bzip2", a, "streams.bz2");
    std::string bz2 = packed_with("bzip2", b, "streams.bz2");
    std::vector<std::string> files = {packed_with("xz", plain_, "t.vbl.1.xz"), packed_with("bzip2", plain_, "t.vbl.2.bz2"),
                                      xz2, bz2};
    for (const std::string &f : files) {
        ToolRun r = run_tool({"dump", "-o", "json", f});
        EXPECT_EQ(r.status, 0) << f << ": " << r.err;
        EXPECT_EQ(r.out, json_.out) << f;
        EXPECT_EQ(run_tool({"stats", f}).out, run_tool({"stats", plain_}).out) << f;
        EXPECT_EQ(run_tool({"dump", "--boot", "1", "-n", "3", f}).out,
                  run_tool({"dump", "--boot", "1", "-n", "3", plain_}).out) << f;
        EXPECT_EQ(run_tool_on_pipe({"dump", "-o", "json", "-"}, read_file(f)).out, json_.out) << f;
    }
    Lines plain = lines(json_.out);
    for (const std::string &f : {files[0], files[1]}) {
        Bytes packed = read_file(f);
        Bytes bad = packed;
        bad[bad.size() / 2] ^= 0x55;
        struct Case {
            std::string file;
            const char *kind;
        };
        for (const Case &c : {Case{write_log("cut", slice(packed, 0, packed.size() * 2 / 3)), "compressed_truncated"},
                              Case{write_log("bad", bad), "compressed_corrupt"}}) {
            ToolRun r = run_tool({"dump", "-o", "json", c.file});
            EXPECT_EQ(r.status, 1) << f;
            Lines got = lines(r.out);
            ASSERT_FALSE(got.empty()) << f;
            EXPECT_NE(got.back().find(std::string("\"damage\":\"") + c.kind + "\""), std::string::npos)
                << f << " " << c.kind << ": " << got.back();
            // Like gzip's, the checks come after the data they cover: a flip
            // can give other damage before the compressed one.
            EXPECT_EQ(std::count_if(got.begin(), got.end(),
                                    [](const std::string &l) { return l.find("\"damage\":\"compressed_") != std::string::npos; }),
                      1) << f << " " << c.kind;
            if (std::string(c.kind) == "compressed_truncated") {
                ASSERT_LE(got.size() - 1, plain.size());
                EXPECT_TRUE(std::equal(got.begin(), got.end() - 1, plain.begin())) << f;
            }
        }
    }
}

// A damaged bzip2 file ends at the same byte however it is read: whole, for
// -n (which reads it again from the start up to the last records), from a
// pipe. libbz2 finds this damage (a block that decompresses past its
// length, as the fuzzer made it) only on a call after the output filled,
// so the end once followed the sizes the reader asked for.
TEST_F(ToolInputTest, DamagedBzip2EndsAtTheSameByteHoweverRead)
{
    SKIP_UNLESS_PACKING(VYRBINLOG_TOOL_BZIP2, "bzip2");
    const Bytes damaged = {
        0x42, 0x5a, 0x68, 0x39, 0x31, 0x41, 0x59, 0x26, 0x53, 0x59, 0xd7, 0xc0,
        0x5a, 0x2c, 0x00, 0x01, 0x08, 0x7f, 0xf4, 0xff, 0xff, 0xb8, 0x18, 0x23,
        0x91, 0xe1, 0x29, 0x44, 0x40, 0x97, 0xb0, 0x7f, 0xff, 0xff, 0xf0, 0x02,
        0x00, 0x00, 0x02, 0x10, 0x40, 0x00, 0x01, 0x00, 0x0a, 0x30, 0x01, 0x83,
        0x48, 0x03, 0x4f, 0x55, 0x35, 0x30, 0x49, 0xe5, 0x1a, 0x36, 0x9a, 0x9e,
        0xa0, 0xd0, 0x68, 0x34, 0x1a, 0x34, 0xf5, 0x06, 0x35, 0x1a, 0x1e, 0xa3,
        0x10, 0x00, 0x70, 0xd3, 0x4c, 0x8c, 0x46, 0x13, 0x4c, 0x04, 0x30, 0x09,
        0xa6, 0x11, 0x82, 0x62, 0x64, 0x34, 0xc8, 0xd0, 0xd0, 0x05, 0x2a, 0x55,
        0x1a, 0x62, 0x69, 0x89, 0x90, 0x64, 0xd3, 0x40, 0x19, 0x34, 0x06, 0x81,
        0xa1, 0x93, 0x21, 0x90, 0xc0, 0x8c, 0x5a, 0xb7, 0x4b, 0x9a, 0xac, 0xd5,
        0x96, 0x3d, 0x6b, 0xc9, 0x2c, 0xd2, 0x4f, 0x6f, 0x5e, 0x77, 0xac, 0x4d,
        0x34, 0xd1, 0xdc, 0xb9, 0x3c, 0x84, 0x34, 0x40, 0xfc, 0x10, 0xd8, 0x22,
        0x8e, 0x29, 0x68, 0x96, 0x38, 0x34, 0xec, 0xbf, 0x3a, 0x5e, 0x99, 0xde,
        0xf3, 0x11, 0x97, 0x28, 0xe4, 0xe1, 0x3b, 0xc9, 0xe6, 0x4c, 0x95, 0x9b,
        0xd4, 0xb9, 0xaf, 0xe0, 0xc7, 0x7f, 0x0d, 0x31, 0xd1, 0xcd, 0x0b, 0xa0,
        0xeb, 0x89, 0xd8, 0x29, 0xab, 0x0f, 0x57, 0x6e, 0x1a, 0x71, 0x77, 0xd9,
        0xa7, 0x27, 0x24, 0x78, 0xb1, 0xde, 0x93, 0x16, 0xa4, 0xd8, 0xe4, 0x4c,
        0xcd, 0xb7, 0xee, 0x32, 0xec, 0x3c, 0x72, 0x3c, 0x81, 0x33, 0xdd, 0xce,
        0x7e, 0xb7, 0xda, 0xa8, 0x93, 0x75, 0x29, 0x37, 0x44, 0xc5, 0x5b, 0xc2,
        0x62, 0xa3, 0xfc, 0x26, 0x0b, 0xf2, 0x26, 0x2b, 0xf4, 0xc2, 0x5c, 0xe2,
        0xe9, 0x19, 0x68, 0x19, 0x7b, 0x0d, 0x9c, 0x80, 0x59, 0xa1, 0x79, 0x3e,
        0x2f, 0xd4, 0x93, 0x21, 0xad, 0x32, 0xd0, 0x80, 0x48, 0x19, 0x30, 0x08,
        0x66, 0x10, 0x81, 0x20, 0x64, 0x30, 0xc2, 0x01, 0x09, 0x00, 0x86, 0x10,
        0x21, 0x08, 0x31, 0x8c, 0x26, 0x50, 0x2e, 0x81, 0x3b, 0xaa, 0xa7, 0x18,
        0x99, 0x39, 0x92, 0xa7, 0x09, 0x53, 0x20, 0x4f, 0xaa, 0x53, 0x86, 0x29,
        0x90, 0x26, 0x82, 0x93, 0x31, 0x9f, 0x44, 0xdb, 0x49, 0x44, 0xaa, 0xd3,
        0x35, 0x29, 0x19, 0x62, 0x76, 0x92, 0x33, 0x92, 0x39, 0x12, 0x35, 0x44,
        0x6e, 0xd4, 0x3c, 0x12, 0x1a, 0x64, 0x3c, 0x28, 0x3b, 0xc0, 0x71, 0xaa,
        0xb7, 0xa5, 0x5c, 0xb2, 0xae, 0x69, 0x57, 0xfc, 0x4d, 0x43, 0x8b, 0x16,
        0x30, 0xab, 0x11, 0x39, 0xc4, 0xf7, 0x09, 0xce, 0x27, 0x40, 0x9d, 0x22,
        0xee, 0x48, 0xa7, 0x0a, 0x12, 0x1a, 0xf8, 0x0b, 0x45, 0x80
    };
    expect_same_end_however_read("damaged.bz2", damaged);
}

// The same for a damaged zstd frame small enough to be decompressed in one
// go when all of it is at hand and the room asked for holds its content:
// libzstd then gives nothing of it, block by block what is before the
// damage (as zstd -d does: 1000 bytes, then "doesn't match checksum").
TEST_F(ToolInputTest, DamagedZstdFrameEndsAtTheSameByteHoweverRead)
{
    SKIP_UNLESS_PACKING(VYRBINLOG_TOOL_ZSTD, "zstd");
    const Bytes damaged = {
        0x28, 0xb5, 0x2f, 0xfd, 0x64, 0xe8, 0x02, 0x85, 0x05, 0x00, 0x34, 0x06,
        0x56, 0x05, 0x00, 0x64, 0x00, 0x9d, 0x85, 0xfb, 0x59, 0x52, 0x01, 0xa2,
        0xa8, 0x2f, 0xce, 0xfd, 0x62, 0x65, 0x6e, 0x63, 0x68, 0x61, 0x62, 0x63,
        0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x6b, 0x6c, 0x6d, 0x6e, 0x6f,
        0x70, 0x71, 0x72, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x00,
        0x00, 0x00, 0x56, 0x05, 0x00, 0x21, 0x00, 0x01, 0x2a, 0x00, 0x02, 0x40,
        0x00, 0x03, 0x03, 0x00, 0x04, 0x56, 0x05, 0x00, 0x57, 0x00, 0x05, 0x56,
        0x05, 0x00, 0x5a, 0x00, 0x06, 0x6a, 0x6b, 0x6c, 0x2e, 0x00, 0x07, 0x1b,
        0x00, 0x08, 0x56, 0x05, 0x00, 0x54, 0x00, 0x09, 0x00, 0x55, 0x00, 0x0a,
        0x2f, 0x00, 0x0b, 0x1c, 0x00, 0x01, 0x66, 0x8e, 0x16, 0xa6, 0xd7, 0x07,
        0x4b, 0x84, 0x02, 0x04, 0x64, 0x1e, 0x49, 0x7b, 0xc9, 0xdc, 0xa4, 0x65,
        0xb0, 0x59, 0xc2, 0x0a, 0x7c, 0x11, 0x26, 0x00, 0x1d, 0x03, 0x1b, 0x8c,
        0x33, 0x47, 0x5a, 0xaf, 0x5b, 0xc3, 0x1e, 0x0d, 0xc8, 0xde, 0x9c, 0x05,
        0xd4, 0x7c, 0x6d, 0x80, 0x8e, 0x55, 0x70, 0x84, 0x02, 0x04, 0x6e, 0x06,
        0xb6, 0x20, 0x6b, 0x34, 0x10, 0x70, 0xe6, 0xab, 0x00, 0x32, 0x30, 0xe7,
        0xd1, 0xf5, 0xc4, 0xb2, 0x82, 0x37, 0x53, 0xaa, 0x67, 0x1c, 0x27, 0xb5,
        0x2f, 0xfd, 0x64, 0x1c, 0x07, 0xc5, 0x09, 0x00, 0xd4, 0x07, 0x78, 0x79,
        0x7a, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x6b,
        0x6c, 0x6d, 0x6e, 0x70, 0x71, 0x72, 0x73, 0x74, 0x75, 0x56, 0x05, 0x00,
        0x3e, 0x00, 0x0c, 0x00, 0x00, 0x00, 0x9d, 0x85, 0xfb, 0x59, 0x52, 0x01,
        0xa2, 0xa8, 0x2f, 0xce, 0xfd, 0x62, 0x65, 0x6e, 0x63, 0xad, 0xd0, 0x3f,
        0xf7, 0x37, 0x29, 0x35, 0x2f, 0x39, 0x23, 0x31, 0x29, 0x39, 0x25, 0x35,
        0x2d, 0x3d, 0x23, 0x33, 0x2b, 0x3b, 0x27, 0x37, 0x2f, 0xbf, 0xa0, 0xb0,
        0xa8, 0xb8, 0xa4, 0xb4, 0xac, 0xbc, 0xa2, 0xb2, 0x8a, 0x7a, 0x32, 0x40,
        0x6b, 0xc3, 0x58, 0x19, 0x14, 0x19, 0x18, 0xc9, 0xb1, 0x1f, 0xac, 0x57,
        0x8b, 0x81, 0x89, 0x22, 0xb7, 0x83, 0xcc, 0x70, 0x60, 0x60, 0xa6, 0x81,
        0xff, 0x21, 0x7e, 0x6c, 0x66, 0x60, 0xc1, 0x6e, 0x88, 0x40, 0x53, 0x05,
        0x74, 0xb9, 0x97, 0x67
    };
    expect_same_end_however_read("damaged.zst", damaged);
    EXPECT_EQ(lines(run_tool({"dump", dir.file("damaged.zst")}).out).back(), "@952 damaged: compressed_corrupt, 48 bytes");
}

// A file compressed with what no build reads is named for its compressor
// (told by its first bytes), not read as a damaged log; the other files are.
TEST_F(ToolInputTest, UnknownCompressorsAreNamed)
{
    struct Case {
        const char *name;
        Bytes head; // the compressor's magic, then bytes of no log
        const char *program; // writes such a file when installed
    };
    const Case cases[] = {
        {"lz4", {0x04, 0x22, 0x4d, 0x18, 0x64, 0x40, 0xa7}, "lz4"},
        {"lz4", {0x02, 0x21, 0x4c, 0x18, 9, 0, 0, 0}, nullptr}, // lz4 -l, the legacy format
        {"lzip", {'L', 'Z', 'I', 'P', 1, 0x0c, 0}, "lzip"},
        {"compress (.Z)", {0x1f, 0x9d, 0x90, 0x56, 0x00}, nullptr},
        {"lzop", {0x89, 'L', 'Z', 'O', 0x00, 0x0d, 0x0a, 0x1a, 0x0a}, "lzop"},
    };
    std::string plain = write_log("a.vbl", log_of({"x"}).bytes);
    for (const Case &c : cases) {
        std::vector<std::string> files = {write_log(std::string("u.") + c.name, c.head)};
        if (c.program != nullptr && have_program(c.program)) {
            std::string made = dir.file(std::string("made.") + c.program);
            shell(std::string(c.program) + " -c <" + sh_word(plain) + " >" + sh_word(made));
            files.push_back(made);
        }
        for (const std::string &f : files) {
            ToolRun r = run_tool({"dump", "-o", "json", f, plain});
            EXPECT_EQ(r.status, 2) << f;
            EXPECT_EQ(briefs(lines(r.out)), Lines({"@0 x"})) << f << ": " << r.out;
            EXPECT_EQ(r.err, "vyrbinlog: " + f + ": compressed with " + c.name + ", which vyrbinlog does not read\n");
        }
    }
}

// Compressed streams with nothing in them are empty logs.
TEST_F(ToolInputTest, ZeroLengthCompressedStreamsAreEmptyLogs)
{
    SKIP_UNLESS_PACKING(VYRBINLOG_TOOL_GZIP, "gzip");
    SKIP_UNLESS_PACKING(VYRBINLOG_TOOL_ZSTD, "zstd");
    std::string gz = dir.file("empty.vbl.1.gz");
    std::string zst = dir.file("empty.vbl.2.zst");
    shell("gzip -c </dev/null >" + sh_word(gz) + " && zstd -q -c </dev/null >" + sh_word(zst));
    for (const std::string &f : {gz, zst}) {
        ToolRun r = run_tool({"dump", f});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "");
        r = run_tool({"check", "-o", "json", f});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("\"records\":0,\"bytes\":0,\"damaged_regions\":0"), std::string::npos) << r.out;
    }
}

// A rotated set with compressed members is one history for dump, -n,
// --boot and boots, as the same set uncompressed.
TEST_F(CompressedTest, RotatedSetWithCompressedMembers)
{
    SKIP_UNLESS_PACKING(VYRBINLOG_TOOL_GZIP, "gzip");
    SKIP_UNLESS_PACKING(VYRBINLOG_TOOL_ZSTD, "zstd");
    std::string third = write_log("p.vbl.3", slice(bytes_, 0, 2400));
    std::string second = write_log("p.vbl.2", slice(bytes_, 2400, bytes_.size() / 2));
    std::string first = write_log("p.vbl.1", slice(bytes_, bytes_.size() / 2, bytes_.size() - 500));
    std::string base = write_log("p.vbl", slice(bytes_, bytes_.size() - 500, bytes_.size()));
    std::vector<std::string> plain_set = {third, second, first, base};
    std::vector<std::string> glob = {write_log("c.vbl", read_file(base)), write_log("c.vbl.1", read_file(first)),
                                     gzip(second, "c.vbl.2.gz"), zstd(third, "c.vbl.3.zst")};
    auto renamed = [this](std::string s) {
        for (const auto &[from, to] : {std::pair<std::string, std::string>{"c.vbl.3.zst", "p.vbl.3"},
                                       {"c.vbl.2.gz", "p.vbl.2"}, {"c.vbl.1", "p.vbl.1"}, {"c.vbl", "p.vbl"}}) {
            for (size_t at; (at = s.find(dir.file(from))) != std::string::npos;)
                s.replace(at, dir.file(from).size(), dir.file(to));
        }
        return s;
    };
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"dump", "-o", "json"}, {"dump", "-n", "7"}, {"dump", "--boot", "0", "-n", "3"},
          {"boots", "-o", "json"}, {"stats"}}) {
        ToolRun want = run_tool(with(args, plain_set));
        ToolRun got = run_tool(with(args, glob));
        EXPECT_EQ(got.status, want.status) << args[0] << ": " << got.err;
        EXPECT_EQ(renamed(got.out), want.out) << args[0] << " " << args.back();
    }
}

// -f, -F and --cursor-file read a file's own bytes at its offsets: a
// compressed file is refused, whatever its name; a plain one named .gz is not.
TEST_F(CompressedTest, FollowAndCursorRefuseACompressedFile)
{
    SKIP_UNLESS_PACKING(VYRBINLOG_TOOL_GZIP, "gzip");
    std::string gz = gzip(plain_, "app.vbl");
    std::string cursor = dir.file("cursor");
    for (const std::vector<std::string> &opts :
         {std::vector<std::string>{"-F"}, {"-f"}, {"--cursor-file", cursor}, {"-n", "2", "-F"}}) {
        ToolRun r = run_tool(with(with({"dump"}, opts), {gz}));
        EXPECT_EQ(r.status, 2) << opts[0];
        EXPECT_EQ(r.err, "vyrbinlog: " + gz + ": compressed: -f, -F and --cursor-file read plain files only\n");
        EXPECT_EQ(r.out, "");
    }
    struct stat st = {};
    EXPECT_NE(stat(cursor.c_str(), &st), 0) << "no cursor is written";
    std::string fake = write_log("plain.vbl.gz", bytes_);
    ToolRun r = run_tool({"dump", "--cursor-file", cursor, "-o", "json", fake});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, json_.out);
}

// A build without zlib or libzstd says so, and reads the other files.
TEST_F(ToolInputTest, BuildWithoutADecompressorSaysSo)
{
    if (VYRBINLOG_TOOL_GZIP && VYRBINLOG_TOOL_ZSTD && VYRBINLOG_TOOL_XZ && VYRBINLOG_TOOL_BZIP2)
        GTEST_SKIP() << "this build reads gzip, zstd, xz and bzip2 files";
    std::string gz = write_log("a.vbl.1.gz", {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3});
    std::string zst = write_log("a.vbl.2.zst", {0x28, 0xb5, 0x2f, 0xfd, 0, 0});
    std::string xz = write_log("a.vbl.3.xz", {0xfd, '7', 'z', 'X', 'Z', 0, 0, 4});
    std::string bz2 = write_log("a.vbl.4.bz2", {'B', 'Z', 'h', '9', 0x17, 0x72, 0x45, 0x38, 0x50, 0x90, 0, 0, 0, 0});
    std::string plain = write_log("a.vbl", log_of({"x"}).bytes);
    ToolRun r = run_tool({"dump", "-o", "json", bz2, xz, zst, gz, plain});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(briefs(lines(r.out)).back(), "@0 x");
    if (!VYRBINLOG_TOOL_GZIP) {
        EXPECT_NE(r.err.find(gz + ": gzip-compressed, and this vyrbinlog was built without gzip support\n"),
                  std::string::npos)
            << r.err;
    }
    if (!VYRBINLOG_TOOL_ZSTD) {
        EXPECT_NE(r.err.find(zst + ": zstd-compressed, and this vyrbinlog was built without zstd support\n"),
                  std::string::npos)
            << r.err;
    }
    if (!VYRBINLOG_TOOL_XZ) {
        EXPECT_NE(r.err.find(xz + ": xz-compressed, and this vyrbinlog was built without xz support\n"),
                  std::string::npos)
            << r.err;
    }
    if (!VYRBINLOG_TOOL_BZIP2) {
        EXPECT_NE(r.err.find(bz2 + ": bzip2-compressed, and this vyrbinlog was built without bzip2 support\n"),
                  std::string::npos)
            << r.err;
    }
}

} // namespace
} // namespace vyrtest
