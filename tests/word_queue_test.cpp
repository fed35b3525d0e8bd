// One device's waiting words, without files or threads: their order, the
// room they have, when an earlier word is worth waiting for, and the words
// a trial or a device gone parallel takes out.

#include "run/word_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <set>
#include <vector>

namespace {

struct Word {
  std::size_t index;
};

std::vector<std::size_t> indices(const std::vector<Word>& words) {
  std::vector<std::size_t> out;
  for (const Word& word : words) out.push_back(word.index);
  return out;
}

// Words come in whatever order workers hand them over and leave in the
// order of the command line, which is the order a disk's files lie in
// when a folder is named file by file.
TEST(WordQueue, TakesWordsInTheirOrderWithinItsRoom) {
  WordQueue<Word> queue(3);
  EXPECT_TRUE(queue.empty());
  for (std::size_t index : {7u, 2u}) queue.add({index});
  EXPECT_FALSE(queue.full());
  queue.add({5});
  EXPECT_TRUE(queue.full());
  EXPECT_EQ(queue.take().index, 2u);
  EXPECT_FALSE(queue.full());
  queue.add({3});  // after a word taken: still before those waiting
  EXPECT_EQ(indices(queue.takeFirst(10)), (std::vector<std::size_t>{3, 5, 7}));
  EXPECT_TRUE(queue.empty());
}

// The next word waits for an earlier one still on its way (claimed, not
// yet here or settled elsewhere), never for one before the word taken last
// or after itself.
TEST(WordQueue, AnEarlierWordOnItsWayIsWaitedFor) {
  struct Case {
    const char* what;
    std::vector<std::size_t> taken;  // added and taken first
    std::size_t next;                // waiting
    std::set<std::size_t> onItsWay;
    bool waits;
  };
  const Case cases[] = {
      {"nothing taken yet, an earlier word on its way", {}, 5, {1}, true},
      {"nothing on its way", {}, 5, {}, false},
      {"between the last taken and the next", {2}, 5, {3}, true},
      {"before the last taken: it went elsewhere", {2}, 5, {1}, false},
      {"after the next", {2}, 5, {6, 9}, false},
      {"the next itself, claimed again", {2}, 5, {5}, false},
  };
  for (const Case& c : cases) {
    WordQueue<Word> queue(8);
    for (std::size_t index : c.taken) {
      queue.add({index});
      (void)queue.take();
    }
    EXPECT_FALSE(queue.earlierOnItsWay(c.onItsWay)) << c.what << ": none waits";
    queue.add({c.next});
    EXPECT_EQ(queue.earlierOnItsWay(c.onItsWay), c.waits) << c.what;
  }
}

// A trial takes words far apart (the next, the last and between), where a
// disk's seeks show; it takes what there is when fewer wait.
TEST(WordQueue, ATrialTakesWordsSpreadOverTheQueue) {
  struct Case {
    std::size_t waiting, count;
    std::vector<std::size_t> taken;
  };
  const Case cases[] = {
      {10, 3, {0, 4, 9}}, {3, 3, {0, 1, 2}}, {2, 3, {0, 1}}, {5, 1, {0}}, {0, 3, {}}, {7, 4, {0, 2, 4, 6}},
  };
  for (const Case& c : cases) {
    WordQueue<Word> queue(64);
    for (std::size_t i = 0; i < c.waiting; ++i) queue.add({i});
    EXPECT_EQ(indices(queue.takeSpread(c.count)), c.taken) << c.waiting << " waiting";
    // The rest wait on in order.
    std::vector<std::size_t> rest;
    for (std::size_t i = 0; i < c.waiting; ++i)
      if (std::find(c.taken.begin(), c.taken.end(), i) == c.taken.end()) rest.push_back(i);
    EXPECT_EQ(indices(queue.takeFirst(c.waiting)), rest);
  }
}

}  // namespace
