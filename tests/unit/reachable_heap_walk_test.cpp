/*
 * Runs the reachable-heap walk against a fake JVMTI whose objects, references and roots each test
 * lays out by hand. SmallHeap builds the class objects, a test adds instances and sets the roots,
 * and walk() then fills the visitor while the fake records each report and the answer it got.
 * Visited objects are marked in their JVMTI tags, so the tests check the tags as well as the
 * visitor. A VisitedMark for the coming walk has to be built from REACHABLE_HEAP_WALKS before
 * walk() runs. The last test checks the tag arithmetic alone.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <utility>

#include "actions/heap_histogram/heap_walk.hpp"
#include "fakejvm/fake_jvmti.hpp"

namespace tarnvik::actions {
namespace {

using fakejvm::FakeJvmti;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

// Every (class tag, size) the walk hands to the visitor, in order.
struct RecordingVisitor {
  void operator()(jlong class_tag, jlong size) { seen.emplace_back(class_tag, size); }
  std::vector<std::pair<jlong, jlong>> seen;
};

// A small heap: java.lang.Class (tag 1), Node (tag 2), Leaf (tag 3), and instances.
struct SmallHeap {
  SmallHeap() {
    fake.install_heap_walk();
    // The 0 is this object's own index, as it is the first one added: java.lang.Class is an
    // instance of itself.
    class_class = fake.add_class_object("Ljava/lang/Class;", 0, 96);
    node_class = fake.add_class_object("LNode;", class_class, 96);
    leaf_class = fake.add_class_object("LLeaf;", class_class, 96);
    // The indexes follow the order of the three calls above. Instances keep tag 0 until a walk
    // marks them.
    fake.heap[0].tag = 1;
    fake.heap[1].tag = 2;
    fake.heap[2].tag = 3;
  }
  int node(std::vector<int> fields = {}) {
    return fake.add_instance(node_class, 24, std::move(fields));
  }
  int leaf() { return fake.add_instance(leaf_class, 16); }
  Result<void> walk() { return actions::traverse_reachable_heap(jvmti, ObjectVisitor(visitor)); }
  jlong tag_of(int object) const { return fake.heap[static_cast<std::size_t>(object)].tag; }

  FakeJvmti fake;
  env::JvmTiEnv jvmti{fake.env()};
  RecordingVisitor visitor;
  int class_class = -1;
  int node_class = -1;
  int leaf_class = -1;
};

TEST(ReachableHeapWalkTest, StartsFromTheRootsWithOnlyTheHeapReferenceCallback) {
  SmallHeap heap;
  ASSERT_TRUE(heap.walk());

  EXPECT_THAT(heap.fake.calls, ElementsAre("FollowReferences"));
  // No filter bits: tagged and untagged objects must both be reported, since the class objects
  // carry tags and fresh instances do not.
  EXPECT_EQ(heap.fake.heap_filter, 0);
  EXPECT_EQ(heap.fake.walk_class, nullptr);
  // A null initial object makes JVMTI start from the heap roots.
  EXPECT_EQ(heap.fake.initial_object, nullptr);
  EXPECT_NE(heap.fake.user_data, nullptr);
  jvmtiHeapCallbacks only_references{};
  only_references.heap_reference_callback = &heap_reference_callback;
  EXPECT_EQ(std::memcmp(&heap.fake.heap_callbacks, &only_references, sizeof only_references), 0);
  // The table is exactly sixteen pointers, so it has no padding bytes that could upset the memcmp
  // above.
  static_assert(sizeof(jvmtiHeapCallbacks) == 16 * sizeof(void*));
}

TEST(ReachableHeapWalkTest, EachReachableObjectIsVisitedOnceWithItsClassTagAndSize) {
  SmallHeap heap;
  const int shared = heap.leaf();
  const int first = heap.node({shared});
  const int second = heap.node({shared, first});
  const int unreachable = heap.node({shared});
  heap.fake.roots = {second, first};

  // Read before the walk because the walk moves the counter on; read afterwards, it would give the
  // next walk's mark.
  const VisitedMark mark(REACHABLE_HEAP_WALKS.load());
  ASSERT_TRUE(heap.walk());

  // Three objects but five reports: `shared` has two reachable referrers, and `first` is both a
  // root and a field of `second`.
  EXPECT_THAT(heap.visitor.seen, ElementsAre(Pair(2, 24), Pair(2, 24), Pair(3, 16)));
  // `first` and `shared` are each reported twice: only the first report counts and follows.
  std::vector<std::pair<int, jint>> answers;
  for (const auto& report : heap.fake.reports) {
    answers.emplace_back(report.object, report.answer);
  }
  EXPECT_THAT(answers,
              ElementsAre(Pair(second, JVMTI_VISIT_OBJECTS), Pair(first, JVMTI_VISIT_OBJECTS),
                          Pair(shared, JVMTI_VISIT_OBJECTS), Pair(shared, 0), Pair(first, 0)));
  for (const int object : {shared, first, second}) {
    // An instance starts with tag 0, so once marked its tag is the bare mark word with no class
    // tag below it.
    EXPECT_EQ(heap.tag_of(object), mark.word()) << object;
  }
  // It refers to `shared`, but nothing refers to it, and references are followed only from
  // referrer to field.
  EXPECT_EQ(heap.tag_of(unreachable), 0);
}

TEST(ReachableHeapWalkTest, AnObjectAlreadyMarkedIsNeitherCountedNorFollowed) {
  SmallHeap heap;
  const int behind = heap.leaf();
  const int marked = heap.node({behind});
  heap.fake.roots = {marked};
  const VisitedMark mark(REACHABLE_HEAP_WALKS.load());
  // Plants the mark of the walk about to run. The mark of another walk would not do: the object
  // would be counted as new.
  heap.fake.heap[static_cast<std::size_t>(marked)].tag = mark.set_on(0);

  ASSERT_TRUE(heap.walk());

  EXPECT_THAT(heap.visitor.seen, IsEmpty());
  // The answer 0 lacks JVMTI_VISIT_OBJECTS, so the field leading to `behind` is never reported.
  ASSERT_EQ(heap.fake.reports.size(), 1u);
  EXPECT_EQ(heap.fake.reports[0].answer, 0);
  EXPECT_EQ(heap.tag_of(marked), mark.word());
  EXPECT_EQ(heap.tag_of(behind), 0);
}

TEST(ReachableHeapWalkTest, AClassObjectKeepsItsClassTagAndItsInstancesStillCount) {
  SmallHeap heap;
  const int node = heap.node();
  // The class objects are reached before the instance, so their tags carry the mark when JVMTI
  // reports them as the instance's class tag.
  heap.fake.roots = {heap.class_class, heap.node_class, node};

  const VisitedMark mark(REACHABLE_HEAP_WALKS.load());
  ASSERT_TRUE(heap.walk());

  // The visitor gets the plain class tag 2 for the instance, although JVMTI reports it with the
  // mark on; the mark has to be stripped first.
  EXPECT_THAT(heap.visitor.seen, ElementsAre(Pair(1, 96), Pair(1, 96), Pair(2, 24)));
  EXPECT_EQ(heap.tag_of(heap.class_class), mark.set_on(1));
  EXPECT_EQ(heap.tag_of(heap.node_class), mark.set_on(2));
  EXPECT_EQ(VisitedMark::class_tag_of(heap.tag_of(heap.node_class)), 2);
  // As JVMTI reported it: with the mark.
  EXPECT_EQ(heap.fake.reports[2].class_tag, mark.set_on(2));
}

TEST(ReachableHeapWalkTest, AnObjectOfAnUntaggedClassIsMarkedAndFollowed) {
  SmallHeap heap;
  const int leaf = heap.leaf();
  // This class object's tag is left at 0, unlike the three that SmallHeap tags.
  const int untagged_class = heap.fake.add_class_object("LUntagged;", heap.class_class, 96);
  const int stranger = heap.fake.add_instance(untagged_class, 40, {leaf});
  const int classless = heap.fake.add_instance(-1, 8);
  heap.fake.roots = {stranger, classless};

  const VisitedMark mark(REACHABLE_HEAP_WALKS.load());
  ASSERT_TRUE(heap.walk());

  // The visitor gets class tag 0 and decides; the walk goes on behind the object.
  EXPECT_THAT(heap.visitor.seen, ElementsAre(Pair(0, 40), Pair(0, 8), Pair(3, 16)));
  EXPECT_EQ(heap.tag_of(stranger), mark.word());
  EXPECT_EQ(heap.tag_of(leaf), mark.word());
}

TEST(ReachableHeapWalkTest, ALaterWalkCountsTheObjectsThatAnEarlierOneMarked) {
  SmallHeap heap;
  const int leaf = heap.leaf();
  const int node = heap.node({leaf});
  heap.fake.roots = {heap.node_class, node};

  const VisitedMark first_mark(REACHABLE_HEAP_WALKS.load());
  ASSERT_TRUE(heap.walk());
  const auto first = heap.visitor.seen;
  // The visitor only appends, so without this the second walk's records would follow the first's.
  heap.visitor.seen.clear();
  const VisitedMark second_mark(REACHABLE_HEAP_WALKS.load());
  ASSERT_TRUE(heap.walk());

  EXPECT_THAT(first, ElementsAre(Pair(1, 96), Pair(2, 24), Pair(3, 16)));
  EXPECT_EQ(heap.visitor.seen, first);
  EXPECT_NE(first_mark.word(), second_mark.word());
  EXPECT_EQ(heap.tag_of(node), second_mark.word());
  // The new mark replaces the old one and leaves the class tag 2 in place, so nothing has to clear
  // the tags between walks.
  EXPECT_EQ(heap.tag_of(heap.node_class), second_mark.set_on(2));
}

TEST(ReachableHeapWalkTest, AFailingFollowReferencesIsItsError) {
  SmallHeap heap;
  heap.fake.roots = {heap.node()};
  heap.fake.results["FollowReferences"] = JVMTI_ERROR_OUT_OF_MEMORY;
  const auto walked = heap.walk();
  ASSERT_FALSE(walked);
  // 110 is the numeric value of JVMTI_ERROR_OUT_OF_MEMORY.
  EXPECT_EQ(walked.error().text(), "JVMTI FollowReferences failed: 110");
}

TEST(ReachableHeapWalkTest, AMissingFollowReferencesIsAFatalStop) {
  SmallHeap heap;
  heap.fake.table.FollowReferences = nullptr;
  // The death test runs the walk in a child process, and the anchored pattern allows nothing else
  // on stderr.
  EXPECT_DEATH((void)heap.walk(), "^FollowReferences function not found\n$");
}

// One tag before and after marking by walk number `walk`; `marked` says whether that same walk had
// already marked it.
struct MarkCase {
  std::uint32_t walk;
  jlong tag;
  bool marked;
  jlong after_marking;
};

TEST(VisitedMarkTest, TheFirstWalkSetsBit31AndLaterWalksTheirOwnNumberAboveIt) {
  // The low 31 bits hold the class tag, bit 31 is set in every mark, and the walk number sits from
  // bit 32 up. Walk 1 turns 0x80000007 into 0x180000007: class tag 7, bit 31, and 1 above it.
  // 0x7FFFFFFF is the largest class tag that fits.
  const MarkCase cases[] = {
      {0, 0, false, 0x80000000},
      {0, 7, false, 0x80000007},
      {0, 0x80000007, true, 0x80000007},
      {0, 0x7FFFFFFF, false, 0xFFFFFFFF},
      {1, 0x80000007, false, 0x180000007},
      {1, 0x180000007, true, 0x180000007},
      {2, 0x180000000, false, 0x280000000},
      {0, 0x180000007, false, 0x80000007},
  };
  for (const auto& c : cases) {
    const VisitedMark mark(c.walk);
    // Bit 31 alone does not decide: 0x80000007 has it set, yet it is unmarked for walk 1 because
    // the number above differs.
    EXPECT_EQ(mark.is_on(c.tag), c.marked) << c.walk << " " << c.tag;
    EXPECT_EQ(mark.set_on(c.tag), c.after_marking) << c.walk << " " << c.tag;
    EXPECT_TRUE(mark.is_on(mark.set_on(c.tag)));
    // Marking must never lose the class tag, or instances of a marked class could no longer be
    // matched to it.
    EXPECT_EQ(VisitedMark::class_tag_of(mark.set_on(c.tag)), c.tag & 0x7FFFFFFF);
  }
}

}  // namespace
}  // namespace tarnvik::actions
