#include "controller/reserve_pages.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "controller/heap_reserve.hpp"
#include "fakejvm/fake_jni.hpp"
#include "fakejvm/fake_jvmti.hpp"

namespace tarnvik::controller {
namespace {

constexpr std::uint64_t MIB = 1024 * 1024;
constexpr std::uint64_t PAGE = 4096;

TEST(ReservePagesTest, OnlyTheWholePagesInsideTheElementsAreDropped) {
  struct Case {
    std::uintptr_t address;
    std::uint64_t bytes;
    PageRange pages;
  };
  const Case cases[] = {
      {0x10000, 3 * PAGE, {0x10000, 0x13000}},
      // The header's page and the page the last element shares with the next object stay.
      {0x10010, 3 * PAGE, {0x11000, 0x13000}},
      {0x10010, 3 * PAGE - 0x20, {0x11000, 0x12000}},
      {0x10010, PAGE, {}},
      {0x10010, 0, {}},
      {UINTPTR_MAX - 10, 100, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(whole_pages_inside(c.address, c.bytes, PAGE), c.pages)
        << std::hex << c.address << " " << c.bytes;
  }
}

TEST(ReservePagesTest, OnlyPrivateAnonymousMemoryCounts) {
  // As /proc/self/maps lists a heap: Serial's, committed in two parts, and ZGC's memfd.
  const std::string maps =
      "e0000000-e7e00000 rw-p 00000000 00:00 0 \n"
      "e7e00000-eaaa0000 rw-p 00000000 00:00 0 \n"
      "eaaa0000-fa6a0000 ---p 00000000 00:00 0 \n"
      "fa6a0000-fb000000 rw-p 00000000 00:00 0                          [anon:java heap]\n"
      "40000000000-40017a00000 rw-s 00000000 00:01 1033                 /memfd:java_heap "
      "(deleted)\n"
      "7f3014400000-7f301beb2000 rw-p 00000000 fe:00 318045             /usr/lib/jvm/lib/modules\n"
      "7f301c000000-7f301c100000 rw-p 00000000 00:00 0 \n";
  struct Case {
    std::uintptr_t begin;
    std::uintptr_t end;
    bool anonymous;
  };
  const Case cases[] = {
      {0xe0001000, 0xe0100000, true},
      // Across two committed parts.
      {0xe7d00000, 0xe7f00000, true},
      // Into memory not committed.
      {0xe7d00000, 0xeab00000, false},
      {0xfa6a0000, 0xfb000000, true},
      {0x40000001000, 0x40000100000, false},
      {0x7f3014401000, 0x7f3014402000, false},
      // Not mapped at all, and past the last line.
      {0xfb000000, 0xfb001000, false},
      {0x7f301c0ff000, 0x7f301c101000, false},
      {0xe0002000, 0xe0002000, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(in_private_anonymous_memory(maps, c.begin, c.end), c.anonymous)
        << std::hex << c.begin << "-" << c.end;
  }
  EXPECT_FALSE(in_private_anonymous_memory("garbage\n", 0x1000, 0x2000));
}

// Memory that stands in for the heap: resident, with a mark before and after the elements.
class FakeHeap {
 public:
  FakeHeap(std::uint64_t bytes, int flags)
      : bytes_(bytes + 2 * PAGE),
        base_(static_cast<unsigned char*>(
            mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, flags | MAP_ANONYMOUS, -1, 0))) {
    std::memset(base_, 0x5A, bytes_);
  }
  ~FakeHeap() { munmap(base_, bytes_); }
  FakeHeap(const FakeHeap&) = delete;
  FakeHeap& operator=(const FakeHeap&) = delete;

  // Where the elements of an array of `length` begin: after a header, off the page boundary.
  void* elements() const { return base_ + 16; }
  // Resident pages of the range, by mincore.
  std::uint64_t resident_pages() const {
    std::vector<unsigned char> pages(bytes_ / PAGE);
    if (mincore(base_, bytes_, pages.data()) != 0) {
      return UINT64_MAX;
    }
    std::uint64_t resident = 0;
    for (const unsigned char page : pages) {
      resident += page & 1;
    }
    return resident;
  }
  std::uint64_t pages() const { return bytes_ / PAGE; }
  // The bytes outside the elements' whole pages still hold what was written there.
  bool edges_kept(std::uint64_t length) const {
    const unsigned char* end = base_ + 16 + length;
    return base_[0] == 0x5A && base_[PAGE - 1] == 0x5A && end[0] == 0x5A &&
           base_[bytes_ - 1] == 0x5A;
  }
  void write_all() { std::memset(base_, 0x5A, bytes_); }

 private:
  std::uint64_t bytes_;
  unsigned char* base_;
};

struct ReserveFixture {
  ReserveFixture(Collector collector, std::uint64_t length) {
    fake.install_all();
    jvmti.install_capability_functions();
    jvmti.install_heap_walk();
    const HeapLayout layout{collector, 1024 * MIB};
    EXPECT_TRUE(reserve.set_aside(env::JniEnv(fake.env()), layout, length));
    array = fake.global_refs.empty() ? nullptr : *fake.global_refs.begin();
  }
  // Steps until none has work left; how many took, and what the last one left.
  int give_back() {
    int steps = 1;
    while ((last = reserve.give_back_pages(env::JvmTiEnv(jvmti.env()))) == PagesStep::More &&
           steps < 100) {
      ++steps;
    }
    return steps;
  }
  PagesStep last = PagesStep::More;

  fakejvm::FakeJni fake;
  fakejvm::FakeJvmti jvmti;
  HeapReserve reserve;
  jobject array = nullptr;
};

TEST(ReservePagesTest, TheReserveGivesItsPagesBackWhereItLiesAndAgainWhereItMoved) {
  const std::uint64_t length = 40 * MIB;
  ReserveFixture fixture(Collector::Parallel, length);
  ASSERT_NE(fixture.array, nullptr);
  const FakeHeap first(length, MAP_PRIVATE);
  fixture.jvmti.byte_arrays[fixture.array] = {first.elements(), static_cast<jint>(length)};
  ASSERT_EQ(first.resident_pages(), first.pages());

  // One look to find it, then 32 MiB per look.
  EXPECT_EQ(fixture.give_back(), 3);
  EXPECT_EQ(fixture.last, PagesStep::Done);
  EXPECT_TRUE(fixture.jvmti.requested.can_tag_objects);
  // The page of the header and the one the last element shares stay, with their bytes.
  EXPECT_EQ(first.resident_pages(), 3u);
  EXPECT_TRUE(first.edges_kept(length));

  // Where it sits still, one look says so and drops nothing.
  const auto looks = fixture.jvmti.call_counts["FollowReferences"];
  EXPECT_EQ(fixture.give_back(), 1);
  EXPECT_EQ(fixture.jvmti.call_counts["FollowReferences"], looks + 1);

  // A collection moved it: the copy is resident, and what now lies at the old place is another
  // object's, which stays as it is.
  const FakeHeap second(length, MAP_PRIVATE);
  fixture.jvmti.byte_arrays[fixture.array] = {second.elements(), static_cast<jint>(length)};
  const_cast<FakeHeap&>(first).write_all();
  EXPECT_GT(fixture.give_back(), 1);
  EXPECT_EQ(second.resident_pages(), 3u);
  EXPECT_EQ(first.resident_pages(), first.pages());

  fixture.reserve.release(env::JniEnv(fixture.fake.env()));
  EXPECT_EQ(fixture.reserve.give_back_pages(env::JvmTiEnv(fixture.jvmti.env())), PagesStep::Never);
}

TEST(ReservePagesTest, SharedMemoryAndCollectorsNotMeasuredKeepTheirPages) {
  const std::uint64_t length = 8 * MIB;
  {
    // ZGC's heap is shared memory: nothing is looked at.
    ReserveFixture fixture(Collector::Z, length);
    const FakeHeap heap(length, MAP_SHARED);
    fixture.jvmti.byte_arrays[fixture.array] = {heap.elements(), static_cast<jint>(length)};
    EXPECT_EQ(fixture.give_back(), 1);
    EXPECT_EQ(fixture.last, PagesStep::Never);
    EXPECT_EQ(fixture.jvmti.call_counts["FollowReferences"], 0);
    EXPECT_EQ(heap.resident_pages(), heap.pages());
  }
  {
    // Shared memory under a collector that moves nothing outside its pauses: one look, then
    // never another.
    ReserveFixture fixture(Collector::Serial, length);
    const FakeHeap heap(length, MAP_SHARED);
    fixture.jvmti.byte_arrays[fixture.array] = {heap.elements(), static_cast<jint>(length)};
    EXPECT_EQ(fixture.give_back(), 1);
    EXPECT_EQ(fixture.give_back(), 1);
    EXPECT_EQ(fixture.last, PagesStep::Never);
    EXPECT_EQ(fixture.jvmti.call_counts["FollowReferences"], 1);
    EXPECT_EQ(heap.resident_pages(), heap.pages());
  }
}

}  // namespace
}  // namespace tarnvik::controller
