// The line writer against a fake destination: batches, the late-line
// deadline, a failing write, and the interrupt that writes every finished
// line, whole, from wherever it waits.

#include "run/line_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fake_destination.h"

namespace {

using namespace std::chrono_literals;

std::unique_ptr<LineWriter> startWriter(FakeDestination& out, RunState& state) {
  auto writer = LineWriter::start(out.writer(), state);
  if (writer.failed()) internalFault(writer.error().text);
  return std::move(writer).value();
}

std::string lineFor(int i) { return "line " + std::to_string(i) + std::string(60, 'x'); }

/// Lines first..last-1 as a worker gathers them.
void addLines(LineWriter::Outbox& box, int first, int last) {
  for (int i = first; i < last; ++i) box.add(lineFor(i) + "\n");
}

std::vector<std::string> expectedLines(int first, int last) {
  std::vector<std::string> out;
  for (int i = first; i < last; ++i) out.push_back(lineFor(i));
  return out;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// A few lines go out by their deadline without waiting for the end, in one
// write, whether their worker sent them or still holds them in its outbox
// (it may be waiting on a file): the writer takes those too.
TEST(LineWriter, FewLinesAreWrittenByTheirDeadline) {
  for (bool sent : {true, false}) {
    SCOPED_TRACE(sent ? "sent" : "held in the outbox");
    FakeDestination out;
    RunState state;
    const std::unique_ptr<LineWriter> started = startWriter(out, state);
    LineWriter& writer = *started;
    LineWriter::Outbox& box = writer.outbox();
    addLines(box, 0, 3);
    if (sent) {
      ASSERT_TRUE(box.send());
    }
    out.awaitWrites(1);  // no finish: the deadline sends them
    EXPECT_EQ(out.writes().size(), 1u) << "three lines go in one write";
    EXPECT_EQ(out.lines(), expectedLines(0, 3));
    writer.finish();
    EXPECT_EQ(writer.written(), 3u);
  }
}

// A line keeps its due time when its worker sends its outbox on: it goes
// out 50 ms after it was added, not 50 ms after the send. (An attempt in
// which the writer came for the line before the send, on a machine that
// stalled the test for 50 ms, proves nothing and is made again.)
TEST(LineWriter, SentLinesKeepTheirDueTime) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    FakeDestination out;
    RunState state;
    const std::unique_ptr<LineWriter> started = startWriter(out, state);
    LineWriter& writer = *started;
    LineWriter::Outbox& box = writer.outbox();
    EXPECT_EQ(writer.due(), GatheredLines::Clock::time_point::max()) << "nothing waits";
    addLines(box, 0, 1);
    const auto due = writer.due();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(box.send());
    const auto dueAfterSend = writer.due();
    if (out.lineCount() > 0 || GatheredLines::Clock::now() >= due) continue;
    EXPECT_EQ(dueAfterSend, due);
    writer.finish();
    EXPECT_EQ(out.lines(), expectedLines(0, 1));
    return;
  }
  FAIL() << "the writer always came for the line first";
}

TEST(LineWriter, ManyLinesGoInFewWritesOfWholeLines) {
  FakeDestination out;
  RunState state;
  const std::unique_ptr<LineWriter> started = startWriter(out, state);
  LineWriter& writer = *started;
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&writer, w] {
      LineWriter::Outbox& box = writer.outbox();
      for (int i = w * 5000; i < (w + 1) * 5000; i += 50) {
        addLines(box, i, i + 50);
        ASSERT_TRUE(box.send());
      }
    });
  }
  for (std::thread& t : workers) t.join();
  writer.finish();
  EXPECT_EQ(sorted(out.lines()), sorted(expectedLines(0, 20000)));
  EXPECT_EQ(writer.written(), 20000u);
  // About 1.4 MB of lines: batches of 64 KiB, not a write per send.
  EXPECT_LT(out.writes().size(), 100u);
  for (const std::string& w : out.writes()) EXPECT_EQ(w.back(), '\n');
  EXPECT_FALSE(out.overlapped());
}

TEST(LineWriter, FailedWriteStopsTheRunWithItsError) {
  FakeDestination out;
  out.failFrom(2);
  RunState state;
  const std::unique_ptr<LineWriter> started = startWriter(out, state);
  LineWriter& writer = *started;
  LineWriter::Outbox& box = writer.outbox();
  addLines(box, 0, 2000);  // over two 64 KiB batches
  ASSERT_TRUE(box.send());
  bool refused = false;
  for (int i = 2000; i < 200000 && !refused; i += 100) {
    addLines(box, i, i + 100);
    refused = !box.send();
  }
  EXPECT_TRUE(refused) << "once a write failed, lines are refused";
  writer.finish();
  EXPECT_EQ(state.stop(), RunState::Stop::writeFailed);
  ASSERT_TRUE(state.writeFailure());
  EXPECT_EQ(state.writeFailure()->text, "disk full");
  ASSERT_EQ(out.writes().size(), 1u);
  EXPECT_EQ(writer.written(), out.lines().size());
}

TEST(LineWriter, InterruptWritesQueuedAndGatheredLinesOnce) {
  FakeDestination out;
  RunState state;
  const std::unique_ptr<LineWriter> started = startWriter(out, state);
  LineWriter& writer = *started;
  LineWriter::Outbox& sent = writer.outbox();
  LineWriter::Outbox& gathered = writer.outbox();
  addLines(sent, 0, 5);
  ASSERT_TRUE(sent.send());  // queued, its batch not yet due
  addLines(gathered, 5, 8);  // still in the worker's outbox
  writer.interrupt();
  EXPECT_EQ(sorted(out.lines()), expectedLines(0, 8));
  EXPECT_EQ(writer.written(), 8u);
  // A worker finishing a file afterwards is refused, and nothing more is written.
  addLines(gathered, 8, 9);
  EXPECT_FALSE(gathered.send());
  LineWriter::Outbox& late = writer.outbox();
  addLines(late, 9, 10);
  EXPECT_FALSE(late.send());
  writer.finish();
  EXPECT_EQ(out.lines().size(), 8u);
}

TEST(LineWriter, InterruptWaitsForTheWriteInProgressAndKeepsLinesWhole) {
  // The destination is stuck in a write of a full batch; the queue behind
  // it is full, so a worker sending waits for room; another worker holds
  // lines in its outbox.
  FakeDestination out;
  out.hold();
  RunState state;
  const std::unique_ptr<LineWriter> started = startWriter(out, state);
  LineWriter& writer = *started;
  LineWriter::Outbox& first = writer.outbox();
  addLines(first, 0, 1200);  // over 64 KiB: written at once, and stuck
  ASSERT_TRUE(first.send());
  out.awaitWriting();
  int next = 1200;
  LineWriter::Outbox& filler = writer.outbox();
  for (std::size_t queued = 0; queued < (1u << 20); queued += 1000 * (lineFor(next).size() + 1)) {
    addLines(filler, next, next + 1000);
    ASSERT_TRUE(filler.send());  // up to the 1 MiB the queue holds
    next += 1000;
  }
  LineWriter::Outbox& waiting = writer.outbox();
  addLines(waiting, next, next + 1000);
  std::thread worker([&] { (void)waiting.send(); });  // waits for room
  LineWriter::Outbox& gathered = writer.outbox();
  addLines(gathered, next + 1000, next + 1010);
  std::this_thread::sleep_for(50ms);
  std::thread interrupter([&] { writer.interrupt(); });
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(out.started(), 1u) << "no write begun beside the one in progress";
  out.release();
  interrupter.join();
  worker.join();
  // Every line finished before the interrupt, each once and whole: the
  // stuck batch first, then what was queued, waiting and gathered.
  const std::vector<std::string> lines = out.lines();
  ASSERT_GE(lines.size(), 1200u);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 1200), expectedLines(0, 1200));
  EXPECT_EQ(sorted(lines), sorted(expectedLines(0, next + 1010)));
  EXPECT_EQ(writer.written(), lines.size());
  EXPECT_FALSE(out.overlapped());
}

// Workers go on gathering full batches after the interrupt's sweep; the
// writer thread, which may be collecting from them at that moment, must leave
// them to the interrupt: one write at a time, each line at most once.
TEST(LineWriter, BatchesGatheredAfterTheInterruptAreNeverWrittenBesideIt) {
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    FakeDestination out;
    RunState state;
    const std::unique_ptr<LineWriter> started = startWriter(out, state);
    LineWriter& writer = *started;
    std::atomic<bool> interrupted{false};
    std::vector<std::thread> workers;
    for (int w = 0; w < 2; ++w) {
      workers.emplace_back([&writer, &interrupted, w] {
        LineWriter::Outbox& box = writer.outbox();
        int i = w * 1000000;
        // Until well after the interrupt: two full batches more.
        for (int after = 0; after < 2400; after += interrupted ? 1 : 0) {
          addLines(box, i, i + 1);
          ++i;
          if (box.full()) (void)box.send();
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200 * (round % 10)));
    writer.interrupt();
    interrupted = true;
    for (std::thread& t : workers) t.join();
    writer.finish();
    const std::vector<std::string> lines = out.lines();
    EXPECT_FALSE(out.overlapped());
    EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()).size(), lines.size());
    EXPECT_EQ(writer.written(), lines.size());
  }
}

}  // namespace
