#include "shell/drag_tracker.h"

#include <gtest/gtest.h>

namespace quillory::shell {
namespace {

using Motion = DragTracker::Motion;
using Answer = DragTracker::Answer;
using Leave = DragTracker::Leave;
using Paths = std::vector<std::string>;

// Drag identities are addresses: a later drag can get the address of one that is gone.
const int kA = 0, kB = 0;
const void* const a = &kA;
const void* const b = &kB;

// A web image: a uri-list of web addresses, then the page's drop.
void web_image_drop(DragTracker& t, const void* id) {
  ASSERT_EQ(t.motion(id, true), Motion::Ask);
  ASSERT_EQ(t.motion(id, true), Motion::Wait);
  ASSERT_EQ(t.answer(id, std::nullopt), Answer::Page);
  ASSERT_EQ(t.motion(id, true), Motion::Page);
  ASSERT_EQ(t.leave(id), Leave::Page);  // GTK's leave before the drop
  ASSERT_FALSE(t.drop(id));
}

void file_drop(DragTracker& t, const void* id, const Paths& paths) {
  ASSERT_EQ(t.motion(id, true), Motion::Ask);
  ASSERT_EQ(t.answer(id, paths), Answer::Files);
  ASSERT_EQ(t.paths(), paths);
  ASSERT_EQ(t.motion(id, true), Motion::Files);
  ASSERT_EQ(t.leave(id), Leave::Files);
  ASSERT_TRUE(t.drop(id));
  ASSERT_EQ(t.paths(), paths);
  ASSERT_EQ(t.settle_leave(id), false);  // the leave came with a drop: no leave to report
  ASSERT_EQ(t.current(), nullptr);
}

TEST(DragTracker, FileDropsTakeTheirTurnAfterWebDropsAtTheSameAddress) {
  DragTracker t;
  for (int round = 0; round < 4; ++round) {
    web_image_drop(t, a);
    EXPECT_EQ(t.current(), nullptr) << round;
    file_drop(t, a, {"/home/u/" + std::to_string(round) + ".png"});
    web_image_drop(t, b);
    file_drop(t, round % 2 ? a : b, {"/x.png", "/y.png"});
  }
}

TEST(DragTracker, APageDragThatOnlyPassesIsForgottenToo) {
  DragTracker t;
  // Without a uri-list at all, then a uri-list of web addresses; both only cross the window.
  EXPECT_EQ(t.motion(a, false), Motion::Page);
  EXPECT_EQ(t.leave(a), Leave::Page);
  EXPECT_EQ(t.current(), nullptr);
  file_drop(t, a, {"/a.png"});
  EXPECT_EQ(t.motion(a, true), Motion::Ask);
  EXPECT_EQ(t.answer(a, std::nullopt), Answer::Page);
  EXPECT_EQ(t.leave(a), Leave::Page);
  file_drop(t, a, {"/b.png"});
}

TEST(DragTracker, AFileDragThatLeavesIsReportedOnce) {
  DragTracker t;
  EXPECT_EQ(t.motion(a, true), Motion::Ask);
  EXPECT_EQ(t.answer(a, Paths{"/a.png"}), Answer::Files);
  EXPECT_EQ(t.leave(a), Leave::Files);
  EXPECT_EQ(t.settle_leave(a), true);
  EXPECT_EQ(t.settle_leave(a), std::nullopt);
  EXPECT_FALSE(t.drop(a));
  file_drop(t, a, {"/a.png"});
}

TEST(DragTracker, AnAnswerAfterTheDragLeftIsSwallowedAndTheNextMotionAsksAgain) {
  DragTracker t;
  EXPECT_EQ(t.motion(a, true), Motion::Ask);
  EXPECT_EQ(t.leave(a), Leave::Shell);
  EXPECT_EQ(t.answer(a, Paths{"/a.png"}), Answer::Dropped);
  EXPECT_EQ(t.current(), nullptr);
  // Back over the window before the answer came: the drag goes on being asked about.
  EXPECT_EQ(t.motion(b, true), Motion::Ask);
  EXPECT_EQ(t.leave(b), Leave::Shell);
  EXPECT_EQ(t.motion(b, true), Motion::Wait);
  EXPECT_EQ(t.answer(b, Paths{"/b.png"}), Answer::Files);
}

TEST(DragTracker, AnswersAndDropsOfOtherDragsAreThePages) {
  DragTracker t;
  EXPECT_EQ(t.answer(a, Paths{"/a.png"}), Answer::NotAsked);
  EXPECT_EQ(t.answer(nullptr, std::nullopt), Answer::NotAsked);
  EXPECT_EQ(t.leave(a), Leave::Page);
  EXPECT_FALSE(t.drop(nullptr));
  EXPECT_EQ(t.motion(a, true), Motion::Ask);
  EXPECT_EQ(t.answer(b, Paths{"/b.png"}), Answer::NotAsked);
  EXPECT_FALSE(t.drop(b));
  EXPECT_EQ(t.leave(b), Leave::Page);
  EXPECT_EQ(t.current(), a);
}

}  // namespace
}  // namespace quillory::shell
