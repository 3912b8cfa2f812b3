#include "host/run_follower.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "archive_test_support.h"
#include "fake_host.h"
#include "host/remote_commands.h"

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
  std::function<NativeFile()> onEnded;
  std::function<bool(int)> onFetched;
  void unpacked() override {
    if (onUnpacked) onUnpacked();
  }
  NativeFile ended() override { return onEnded ? onEnded() : kNoFile; }
  // Each reconnection marked where it came among the output.
  void reconnecting() override {
    if (notices) notices->write(kNotice);
  }
  static constexpr const char* kNotice = "[reconnecting]\n";
  Output* notices = nullptr;
  bool fetched(int exitCode) override { return onFetched && onFetched(exitCode); }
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

// What the session sends after the exit status is the results archive, in
// frames of their own: it goes, byte for byte, into the file that ended gives
// once the status has come, and nothing of it is shown. Once the fetched
// frame has come, the session's input carries the word that fetched gives,
// or none; the run's files count as removed only when the word went and the
// session ended well.
TEST(FollowRun, TheResultsGoWhereEndedSaysAndTheWordFollowsThem) {
  std::string archive = "\x1f\x8b not a frame\no9\n";
  while (archive.size() < 300000) archive += archive + std::to_string(archive.size());
  std::string inFrames;
  for (std::size_t at = 0; at < archive.size(); at += 65536) {
    const std::string piece = archive.substr(at, 65536);
    inFrames += "r" + std::to_string(piece.size()) + "\n" + piece;
  }
  const struct {
    std::string before;
    bool remove;     // what fetched answers
    int sessionEnd;  // the session's ssh status after the word
    std::string heard;
    bool removed;
  } cases[] = {
      {"h0\no2\nhi", true, 0, "rm\n", true},
      {"h0\ne1\nx", false, 0, "", false},
      // The word went, then the connection broke: nobody knows.
      {"h0\no2\nhi", true, kSshFailed, "rm\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    FakeHost host(
        {{c.before + "s3\n255" + inFrames + "f1\n0", c.sessionEnd, {}, {}, /*hears=*/true}});
    StringOutput out, errors;
    Result<Pipe> pipe = makePipe();
    ASSERT_TRUE(pipe) << pipe.error();
    std::string arrived;
    std::thread reader([&] {
      char buffer[4096];
      for (std::int64_t n; (n = readSome(pipe->read.get(), buffer, sizeof buffer)) > 0;) {
        arrived.append(buffer, static_cast<std::size_t>(n));
      }
    });
    std::string shownFirst;
    std::optional<int> fetchStatus;
    TestEvents events;
    events.onEnded = [&] {
      shownFirst = out.text() + errors.text();
      return pipe->write.get();
    };
    events.onFetched = [&](int code) {
      fetchStatus = code;
      pipe->write.reset();
      return c.remove;
    };
    FollowResult r = followRun(host, "/tmp/kv_1_ab", "true", out, errors,
                               quick(std::chrono::seconds(5)), nullptr, &events);
    reader.join();
    EXPECT_EQ(r.end, FollowEnd::Finished);
    EXPECT_EQ(r.status.code, 255);
    EXPECT_EQ(r.session.code, c.sessionEnd);
    EXPECT_EQ(fetchStatus, 0);
    EXPECT_EQ(shownFirst, out.text() + errors.text());
    EXPECT_EQ(arrived.size(), archive.size());
    EXPECT_TRUE(arrived == archive);
    EXPECT_EQ(host.heard(), c.heard);
    EXPECT_EQ(r.removed, c.removed);
    EXPECT_EQ(host.commands().size(), 1u);
  }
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
