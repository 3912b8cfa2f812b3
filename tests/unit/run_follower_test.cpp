#include "host/run_follower.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <thread>

#include "archive/tar_reader.h"
#include "archive_test_support.h"
#include "fake_host.h"
#include "host/remote_commands.h"
#include "os/child.h"

namespace korvane {

namespace {

// Feeds the stream cut at every given position and collects the frames.
Result<std::vector<Frame>> parseInPieces(const std::string& stream,
                                         const std::vector<std::size_t>& cuts) {
  FrameParser parser;
  std::vector<Frame> all;
  std::size_t from = 0;
  std::vector<std::size_t> ends = cuts;
  ends.push_back(stream.size());
  for (std::size_t to : ends) {
    Result<std::vector<Frame>> got = parser.feed(std::string_view(stream).substr(from, to - from));
    if (!got) return got;
    all.insert(all.end(), got->begin(), got->end());
    from = to;
  }
  return all;
}

}  // namespace

TEST(FrameParser, FramesComeOutWholeHoweverTheStreamIsCut) {
  // A payload may hold line feeds, digits and frame-like text.
  const std::string stream = std::string("h0\no6\nab\ncd\ne3\no1\n") + "s3\n255";
  const std::vector<Frame> expected = {{'h', ""}, {'o', "ab\ncd\n"}, {'e', "o1\n"}, {'s', "255"}};
  std::vector<std::vector<std::size_t>> cutsList = {{}, {1}, {2}, {3}, {5, 6, 7}, {9, 20}};
  for (std::size_t i = 1; i < stream.size(); ++i) cutsList.push_back({i});
  std::vector<std::size_t> everyByte;
  for (std::size_t i = 1; i < stream.size(); ++i) everyByte.push_back(i);
  cutsList.push_back(everyByte);
  for (const auto& cuts : cutsList) {
    Result<std::vector<Frame>> got = parseInPieces(stream, cuts);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, expected) << "cut at " << (cuts.empty() ? 0 : cuts[0]);
  }
}

TEST(FrameParser, AnUnfinishedFrameIsHeldBackUntilItsLastByte) {
  FrameParser parser;
  Result<std::vector<Frame>> got = parser.feed("o5\nabcd");
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
  EXPECT_TRUE(parser.midFrame());
  got = parser.feed("e");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<Frame>{{'o', "abcde"}}));
  EXPECT_FALSE(parser.midFrame());
}

TEST(FrameParser, GarbleIsAnErrorNotOutput) {
  for (const std::string bad :
       {"x3\nabc", "o\nabc", "o-1\n", "o12a\n", "o99999999\n", "o2000000\n", "o123456789", "\n"}) {
    FrameParser parser;
    EXPECT_FALSE(parser.feed(bad)) << bad;
  }
}

namespace {

// Events that call the test's own functions.
struct TestEvents : FollowEvents {
  std::function<void()> onUnpacked;
  std::function<void()> onEnded;
  std::function<void(TarReader&)> onResults;
  std::function<bool()> onFetched;
  void unpacked() override {
    if (onUnpacked) onUnpacked();
  }
  void ended(int /*exitCode*/) override {
    if (onEnded) onEnded();
  }
  void results(TarReader& archive) override {
    if (onResults) return onResults(archive);
    FollowEvents::results(archive);
  }
  // Each reconnection marked where it came among the output.
  void reconnecting() override {
    if (notices) notices->write(kNotice);
  }
  static constexpr const char* kNotice = "[reconnecting]\n";
  Output* notices = nullptr;
  bool fetched() override { return onFetched && onFetched(); }
};

FollowSettings quick(std::chrono::milliseconds bound) {
  FollowSettings settings;
  settings.follower = "w";
  settings.bound = bound;
  settings.firstWait = std::chrono::milliseconds(1);
  settings.longestWait = std::chrono::milliseconds(4);
  return settings;
}

}  // namespace

// A frame cut off by the drop is not shown; the next session starts at the
// record after the last whole frame of either stream.
TEST(FollowRun, ResumesFromTheBytesShownAndEndsWithTheProgramsStatus) {
  FakeHost host({{"h0\no4\none\ne2\nE1o3\ntw", 255},
                 {"", 255},  // not reached: the host is still away
                 {"h0\no3\ntwoe4\nE2\n\no3\nsixs3\n255", 0}});
  StringOutput out, errors;
  TestEvents events;
  events.notices = &out;
  FollowResult r = followRun(host, "/tmp/kv_1_ab", "true", out, errors,
                             quick(std::chrono::seconds(5)), nullptr, &events);
  EXPECT_EQ(r.end, FollowEnd::Finished);
  EXPECT_EQ(r.status.code, 255);
  // Each stream's unfinished line is ended before the notice, which comes
  // once for the outage however many attempts it took, and at the end.
  EXPECT_EQ(out.text(), std::string("one\n") + TestEvents::kNotice + "twosix\n");
  EXPECT_EQ(errors.text(), "E1\nE2\n\n");
  EXPECT_EQ(host.commands(), (std::vector<std::string>{
                                 startAndFollowCommand("/tmp/kv_1_ab", "true", 0, "+w"),
                                 // Greeted once, the run has started and is
                                 // claimed: the sessions after only follow it.
                                 followCommand("/tmp/kv_1_ab", 12, "w"),
                                 followCommand("/tmp/kv_1_ab", 12, "w"),
                             }));
}

// The frames are shown in the order they come, each on its stream: one
// output that records both sees the lines as written, and an unfinished line
// on either is ended before korvane's notice and where the run ends.
TEST(FollowRun, ShowsBothStreamsInTheOrderOfTheirFrames) {
  std::string first = "h0\n", expected;
  for (int i = 0; i < 20; ++i) {
    const std::string line = "line " + std::to_string(i) + "\n";
    first += "e" + std::to_string(line.size()) + "\n" + line;
    first += "o" + std::to_string(line.size()) + "\n" + line;
    expected += line + line;
  }
  FakeHost host({{first + "e4\nlast", kSshFailed}, {"h0\no2\noks1\n0", 0}});
  StringOutput both;
  TestEvents events;
  events.notices = &both;
  FollowResult r = followRun(host, "/tmp/kv_1_ab", "true", both, both,
                             quick(std::chrono::seconds(5)), nullptr, &events);
  EXPECT_EQ(r.end, FollowEnd::Finished);
  EXPECT_EQ(both.text(), expected + "last\n" + TestEvents::kNotice + "ok\n");
}

// What the session sends after the exit status is the results frame, then
// the results archive as it is: results reads it from the stream, entry by
// entry, counted as it comes and nothing of it shown, up to the end of its
// gzip member, and the frames go on right after it, whether they come in the
// same read or later. Once the fetched frame has come, the session's input
// carries the word that fetched gives, or none; the run's files count as
// removed only when the word went and the session ended well. An archive
// that stops early (cut short, not gzip, or left by results) ends the reading
// there and the session's input, without a word.
TEST(FollowRun, TheResultsArchiveIsReadStraightFromTheStreamAndTheWordFollowsIt) {
  const std::string small = archive_test::gzipped(archive_test::rawTar({{"./out/log", '0', "hi"}}));
  const std::string large = archive_test::gzipped(
      archive_test::rawTar({{"./out/model.pt", '0', noiseBytes(3 << 20, 7)}, {"./z", '0', "z"}}));
  const std::string empty = archive_test::gzipped(archive_test::rawTar({}));
  const std::string fetched = "f0\n";
  const struct {
    std::string name;
    std::string archive, after;  // what follows the results frame, after the archive
    int sessionEnd;              // the session's ssh status after the word
    bool remove;                 // what fetched answers
    ResultsRead read;
    std::vector<std::string> entries;  // as results read them
    bool fetchedCalled;
    std::string heard;
    bool removed;
  } cases[] = {
      {"small, the frame after it in the same read",
       small,
       fetched,
       0,
       true,
       ResultsRead::ToItsEnd,
       {"./out/log"},
       true,
       "rm\n",
       true},
      {"large, in many reads",
       large,
       fetched,
       0,
       false,
       ResultsRead::ToItsEnd,
       {"./out/model.pt", "./z"},
       true,
       "",
       false},
      {"the word went, then the connection broke",
       small,
       fetched,
       kSshFailed,
       true,
       ResultsRead::ToItsEnd,
       {"./out/log"},
       true,
       "rm\n",
       false},
      {"no entries", empty, fetched, 0, true, ResultsRead::ToItsEnd, {}, true, "rm\n", true},
      {"a fetch that failed after its archive",
       large,
       "",
       2,
       true,
       ResultsRead::ToItsEnd,
       {"./out/model.pt", "./z"},
       false,
       "",
       false},
      {"cut short inside the archive",
       large.substr(0, large.size() / 2),
       "",
       kSshFailed,
       true,
       ResultsRead::Cut,
       {"./out/model.pt"},
       false,
       "",
       false},
      {"cut short before the archive",
       "",
       "",
       kSshFailed,
       true,
       ResultsRead::Cut,
       {},
       false,
       "",
       false},
      {"a fetch that wrote nothing",
       "",
       fetched,
       0,
       true,
       ResultsRead::Stopped,
       {},
       false,
       "",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The host waits for the word only after the fetched frame.
    FakeHost host({{"h0\no2\nhis3\n255r0\n" + c.archive + c.after,
                    c.sessionEnd,
                    {},
                    {},
                    /*hears=*/!c.after.empty()}});
    StringOutput out, errors;
    std::string shownFirst;
    std::vector<std::string> entries;
    std::string lastContent;
    bool fetchedCalled = false;
    TestEvents events;
    events.onEnded = [&] { shownFirst = out.text() + errors.text(); };
    events.onResults = [&](TarReader& archive) {
      while (Result<std::optional<TarEntry>> entry = archive.next()) {
        if (!*entry) return;
        entries.push_back((*entry)->name);
        lastContent.clear();
        char buffer[65536];
        for (;;) {
          Result<std::size_t> got = archive.read(buffer, sizeof buffer);
          if (!got || *got == 0) break;
          lastContent.append(buffer, *got);
        }
      }
    };
    events.onFetched = [&] {
      fetchedCalled = true;
      return c.remove;
    };
    TransferMeter meter;
    FollowSettings settings = quick(std::chrono::seconds(5));
    settings.resultsMeter = &meter;
    FollowResult r =
        followRun(host, "/tmp/kv_1_ab", "true", out, errors, settings, nullptr, &events);
    EXPECT_EQ(r.end, FollowEnd::Finished);
    EXPECT_EQ(r.status.code, 255);
    EXPECT_EQ(r.session.code, c.sessionEnd);
    EXPECT_EQ(r.results, c.read);
    EXPECT_EQ(shownFirst, "hi\n");
    EXPECT_EQ(out.text(), "hi\n");
    EXPECT_EQ(entries, c.entries);
    if (c.read == ResultsRead::ToItsEnd) {
      EXPECT_EQ(meter.moved, c.archive.size());
      if (!entries.empty()) {
        EXPECT_EQ(lastContent, entries.back() == "./z" ? "z" : "hi");
      }
    }
    EXPECT_EQ(fetchedCalled, c.fetchedCalled);
    EXPECT_EQ(host.heard(), c.heard);
    EXPECT_EQ(r.removed, c.removed);
    EXPECT_EQ(host.commands().size(), 1u);
  }
}

// A merge that gives up inside the archive ends the session there: the rest
// is not read, no fetched frame is taken from it, and the session's input
// ends without the word, so that a host waiting for it is not left waiting.
TEST(FollowRun, ResultsThatStopInsideTheArchiveEndTheSession) {
  // The host's write into a stream that is no longer read fails, as ssh's does.
  ignoreBrokenPipes();
  const std::string archive = archive_test::gzipped(
      archive_test::rawTar({{"./a", '0', noiseBytes(2 << 20, 3)}, {"./b", '0', "b"}}));
  FakeHost host({{"h0\ns1\n0r0\n" + archive + "f0\n", 0, {}, {}, /*hears=*/true}});
  StringOutput out, errors;
  bool fetchedCalled = false;
  TestEvents events;
  events.onResults = [](TarReader& archive) { static_cast<void>(archive.next()); };
  events.onFetched = [&] { return fetchedCalled = true; };
  FollowResult r = followRun(host, "/tmp/kv_1_ab", "true", out, errors,
                             quick(std::chrono::seconds(5)), nullptr, &events);
  EXPECT_EQ(r.end, FollowEnd::Finished);
  EXPECT_EQ(r.results, ResultsRead::Stopped);
  EXPECT_FALSE(fetchedCalled);
  EXPECT_EQ(host.heard(), "");
  EXPECT_FALSE(r.removed);
}

// Another korvane took the run over: the taken frame ends the follow, which
// is not made again. Until a session has reached the host, each attempt
// claims the run; after that, they only follow it.
TEST(FollowRun, ATakenRunEndsTheFollowAndOnlyTheFirstReachedSessionClaimsIt) {
  FakeHost host({{"", 255}, {"h0\no3\none", 255}, {"h0\no3\ntwot0\n", 0}});
  StringOutput out, errors;
  FollowResult r = resumeRun(host, "/tmp/kv_1_ab", 5, out, errors, quick(std::chrono::seconds(5)));
  EXPECT_EQ(r.end, FollowEnd::TakenOver);
  EXPECT_EQ(out.text(), "one\ntwo\n");
  EXPECT_EQ(host.commands(), (std::vector<std::string>{
                                 followCommand("/tmp/kv_1_ab", 5, "+w"),
                                 followCommand("/tmp/kv_1_ab", 5, "+w"),
                                 followCommand("/tmp/kv_1_ab", 11, "w"),
                             }));
}

TEST(FollowRun, AHostAwayPastTheBoundIsLeftToRunAndOtherFailuresAreNotRetried) {
  {
    FakeHost host({{"h0\no2\nhi", 255}});
    StringOutput out, errors;
    TestEvents events;
    events.notices = &out;
    FollowResult r = followRun(host, "/tmp/kv_1_ab", "true", out, errors,
                               quick(std::chrono::milliseconds(50)), nullptr, &events);
    EXPECT_EQ(r.end, FollowEnd::OutOfReach);
    EXPECT_GT(host.commands().size(), 2u);
    // The notice starts a line of its own after output that did not end one.
    EXPECT_EQ(out.text(), std::string("hi\n") + TestEvents::kNotice);
  }
  for (const FakeHost::Session& s : std::vector<FakeHost::Session>{
           {"h0\n", 1}, {"h0\n", 0}, {"h0\nx9\n", 0}, {"h0\ns3\nabc", 0}}) {
    FakeHost host({s});
    StringOutput out, errors;
    FollowResult r =
        followRun(host, "/tmp/kv_1_ab", "true", out, errors, quick(std::chrono::seconds(5)));
    EXPECT_EQ(r.end, FollowEnd::Failed) << s.output;
    EXPECT_EQ(host.commands().size(), 1u) << s.output;
  }
}

// The first session unpacks the upload and says so before any output; a
// session that ended before that is not made again, since the upload is gone.
TEST(FollowRun, TheFirstSessionUnpacksTheUploadAndOnlyFollowingIsMadeAgain) {
  struct Case {
    std::vector<FakeHost::Session> script;
    FollowEnd end;
    int code;
    bool unpacked;
    std::size_t sessions;
  };
  const std::vector<Case> cases = {
      {{{"h0\nh0\no3\none", 255}, {"h0\ns1\n0", 0}}, FollowEnd::Finished, 0, true, 2},
      {{{"", 255}}, FollowEnd::Failed, 255, false, 1},  // the connection broke
      {{{"", 2}}, FollowEnd::Failed, 2, false, 1},      // the unpack failed
  };
  for (const Case& c : cases) {
    FakeHost host(c.script);
    StringOutput out, errors;
    int unpackedCalls = 0;
    std::string shownBefore = "unset";
    TestEvents events;
    events.notices = &out;
    events.onUnpacked = [&] {
      ++unpackedCalls;
      shownBefore = out.text();
    };
    // The upload, one gzip member, which the session's input carries first.
    Result<Pipe> archive = makePipe();
    ASSERT_TRUE(archive) << archive.error();
    const std::string uploadBytes = archive_test::gzipped("the workspace");
    ASSERT_TRUE(writeAll(archive->write.get(), uploadBytes.data(), uploadBytes.size()));
    archive->write.reset();
    FirstUpload upload{archive->read.get()};
    FollowResult r = followRun(host, "/tmp/kv_1_ab", "true", out, errors,
                               quick(std::chrono::seconds(5)), &upload, &events);
    SCOPED_TRACE(c.script[0].output);
    EXPECT_EQ(r.end, c.end);
    EXPECT_EQ(r.status.code, c.code);
    EXPECT_EQ(unpackedCalls, c.unpacked ? 1 : 0);
    const std::vector<FakeHost::Call> calls = host.calls();
    ASSERT_EQ(calls.size(), c.sessions);
    EXPECT_EQ(calls[0].command, uploadAndStartCommand("/tmp/kv_1_ab", "true", "w"));
    EXPECT_EQ(calls[0].wiring, RemoteWiring::StreamInOutWiring);
    if (c.sessions < 2) continue;
    EXPECT_EQ(shownBefore, "");
    EXPECT_EQ(out.text(), std::string("one\n") + TestEvents::kNotice);
    EXPECT_EQ(calls[1].command, followCommand("/tmp/kv_1_ab", 6, "w"));
    EXPECT_EQ(calls[1].wiring, RemoteWiring::StreamInOutWiring);
  }
}

}  // namespace korvane
