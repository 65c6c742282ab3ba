// The merge along the download: parts joined as they complete, in any
// order, so that little is left to copy after the last byte; and what a
// download that fails, is cancelled or meets a wrong part leaves behind.
//
// The segments' completion order is set by holding each segment's last
// read until the part before it in the wanted order has been opened by the
// merge; the waits are bounded far above what they wait for.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/cancel.h"
#include "engine/layout.h"
#include "fakes/fake_winhttp.h"
#include "fakes/kernel_script.h"
#include "fakes/test_support.h"
#include "ostrel.h"

namespace {

using fakes::FakeRequest;
using fakes::FakeResponse;
using fakes::KernelCall;
using fakes::MiB;
using fakes::S;

constexpr wchar_t Url[] = L"http://files.test:8080/data/file.bin";
// Four segments, the last one short.
constexpr std::uint64_t Total = 3 * S + 12345;
constexpr std::uint64_t Segments = 4;
// Far above anything a wait here takes, so that only a broken engine
// reaches it.
constexpr std::chrono::seconds Patience{60};
constexpr std::uint32_t Chunk = 256 * 1024;
const std::string OldOutput =
    "an older output that only a whole merge replaces";

// The file starts with the resource's first `length` bytes.
bool StartsWithPattern(const std::filesystem::path& path,
                       std::uint64_t length) {
  std::ifstream in(path, std::ios::binary);
  std::string got(static_cast<std::size_t>(length), '\0');
  in.read(got.data(), static_cast<std::streamsize>(length));
  return in && got == fakes::PatternBytes(0, length);
}

std::string PartName(std::uint64_t index) {
  return "part_" + std::to_string(index);
}

// The segment a request asks for; the probe is none.
bool SegmentOf(const FakeRequest& request, std::uint64_t& index) {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  if (!fakes::ParseRange(request.headers, first, last)) return false;
  if (first == 0 && last == 0) return false;
  index = first / S;
  return true;
}

class JoinAlongTest : public fakes::EngineTest {
 protected:
  std::filesystem::path Output() const { return dir_ / "out.bin"; }
  std::filesystem::path Part(std::uint64_t index) const {
    return dir_ / "out.bin.parts" / PartName(index);
  }
  std::filesystem::path MergeFile() const {
    return dir_ / "out.bin.parts" / "merged.tmp";
  }

  std::int32_t Download(std::int32_t threads, std::int32_t attempts = 3) {
    const std::wstring output = dir_.W("out.bin");
    return DownloadFileW(Url, output.c_str(), threads, attempts, nullptr,
                         nullptr);
  }

  // Serves the resource; `hold` runs in every read of a segment's body
  // with the segment and the body offset, before the read delivers.
  void Serve(std::function<void(std::uint64_t, std::uint64_t)> hold) {
    fakes::SetHandler([hold](const FakeRequest& request) {
      FakeResponse response = fakes::RangeResponse(request, Total, Chunk);
      std::uint64_t index = 0;
      if (SegmentOf(request, index) && hold) {
        response.onRead = [hold, index](std::uint64_t offset) {
          hold(index, offset);
        };
      }
      return response;
    });
  }

  // The merge has opened part index to join it.
  bool Joined(std::uint64_t index) const {
    return kernel_->Count(KernelCall::OpenForReading, PartName(index)) != 0;
  }

  void WaitUntilJoined(const std::vector<std::uint64_t>& indexes) const {
    EXPECT_TRUE(fakes::WaitFor(
        [&] {
          for (std::uint64_t index : indexes) {
            if (!Joined(index)) return false;
          }
          return true;
        },
        Patience))
        << "parts not joined while the download still ran";
  }

  // The parts the merge opened, in the order it opened them.
  std::vector<std::string> JoinOrder() const {
    std::vector<std::string> order;
    for (const std::string& name :
         kernel_->NamesOf(KernelCall::OpenForReading)) {
      if (name.rfind("part_", 0) == 0) order.push_back(name);
    }
    return order;
  }

  void LayOldOutput() const { fakes::WriteBytes(Output(), OldOutput); }

  // What every unsuccessful download leaves: the old output as it was,
  // the complete parts named, and no merge file.
  void ExpectLeftBehind(const std::vector<std::uint64_t>& completeParts) const {
    EXPECT_EQ(fakes::ReadBytes(Output()), OldOutput);
    for (std::uint64_t index : completeParts) {
      const ostrel::Segment segment = ostrel::SegmentBounds(index, Total);
      EXPECT_TRUE(fakes::HoldsPattern(Part(index), segment.firstByte,
                                      segment.segmentLength))
          << index;
    }
    EXPECT_FALSE(std::filesystem::exists(MergeFile()));
  }

  fakes::ScratchDir dir_;
  std::unique_ptr<fakes::KernelScript> kernel_ =
      std::make_unique<fakes::KernelScript>();
};

struct OrderCase {
  const char* name;
  std::int32_t threads;
  std::vector<std::uint64_t> order;  // the order the segments complete in
};

TEST_F(JoinAlongTest, AnyCompletionOrderGivesTheFile) {
  const std::vector<OrderCase> cases = {
      {"in order", 4, {0, 1, 2, 3}},
      {"reversed", 4, {3, 2, 1, 0}},
      {"the first one last", 4, {1, 2, 3, 0}},
      {"one worker", 1, {0, 1, 2, 3}},
  };
  for (const OrderCase& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::Reset();
    kernel_.reset();  // one script at a time
    kernel_ = std::make_unique<fakes::KernelScript>();
    std::filesystem::remove_all(dir_ / "out.bin.parts");
    LayOldOutput();
    const std::vector<std::uint64_t> order = c.order;
    Serve([this, order](std::uint64_t index, std::uint64_t offset) {
      const ostrel::Segment segment = ostrel::SegmentBounds(index, Total);
      // The read that ends the body waits for the segment before it.
      if (offset != segment.segmentLength) return;
      for (std::size_t at = 1; at < order.size(); ++at) {
        if (order[at] == index) WaitUntilJoined({order[at - 1]});
      }
    });

    ASSERT_EQ(Download(c.threads), ResultOk);
    EXPECT_TRUE(fakes::HoldsPattern(Output(), 0, Total));
    EXPECT_FALSE(std::filesystem::exists(MergeFile()));
    const std::vector<std::string> joined = JoinOrder();
    std::vector<std::string> wanted;
    for (std::uint64_t index : c.order) wanted.push_back(PartName(index));
    // Each part joined once, as it completed.
    EXPECT_EQ(joined, wanted);
  }
}

// The last segment held back until the merge file holds every part before
// it: a merge that waited for the end would never get there.
TEST_F(JoinAlongTest, EarlierPartsAreJoinedBeforeTheLastArrives) {
  LayOldOutput();
  std::atomic<bool> joinedEarly{false};
  const std::filesystem::path mergeFile = MergeFile();
  Serve([this, &joinedEarly, mergeFile](std::uint64_t index,
                                        std::uint64_t offset) {
    if (index != Segments - 1 || offset != 0) return;
    joinedEarly = fakes::WaitFor(
        [&] {
          return Joined(0) && Joined(1) && Joined(2) &&
                 StartsWithPattern(mergeFile, 3 * S);
        },
        Patience);
  });

  ASSERT_EQ(Download(4), ResultOk);
  EXPECT_TRUE(joinedEarly) << "the earlier parts were not in the merge file "
                              "while the last segment was held back";
  EXPECT_TRUE(fakes::HoldsPattern(Output(), 0, Total));
  EXPECT_FALSE(std::filesystem::exists(MergeFile()));
}

// Parts 0, 2 and 3 are complete and joined when segment 1 fails for good:
// the call fails as before, and what it leaves is as before.
TEST_F(JoinAlongTest, SegmentFailingInTheMiddleLeavesTheFilesAsTheyWere) {
  LayOldOutput();
  fakes::SetHandler([this](const FakeRequest& request) {
    std::uint64_t index = 0;
    if (SegmentOf(request, index) && index == 1) {
      WaitUntilJoined({0, 2, 3});
      FakeResponse failure;
      failure.status = 500;
      return failure;
    }
    return fakes::RangeResponse(request, Total, Chunk);
  });

  EXPECT_EQ(Download(4, 1), ResultSegmentFailed);
  ExpectLeftBehind({0, 2, 3});
  EXPECT_FALSE(std::filesystem::exists(Part(1)));
}

// A cancel that stops a transfer ends the call as it always has, with the
// segment counted as failed.
TEST_F(JoinAlongTest, CancelInTheMiddleLeavesTheFilesAsTheyWere) {
  LayOldOutput();
  Serve([this](std::uint64_t index, std::uint64_t offset) {
    if (index != 1 || offset == 0) return;
    WaitUntilJoined({0, 2, 3});
    CancelDownload();
  });

  EXPECT_EQ(Download(4), ResultSegmentFailed);
  EXPECT_TRUE(ostrel::CancelRequested());
  ExpectLeftBehind({0, 2, 3});
}

// Another program cuts part 1 after its worker closed it: the merge meets
// a part one byte short and joins nothing of it.
TEST_F(JoinAlongTest, PartOfTheWrongLengthLeavesTheFilesAsTheyWere) {
  LayOldOutput();
  Serve(nullptr);
  const std::filesystem::path part = Part(1);
  kernel_->OnCall(KernelCall::OpenForReading, PartName(1), [part](std::size_t) {
    std::filesystem::resize_file(part, S - 1);
  });

  EXPECT_EQ(Download(4), ResultPartMissing);
  ExpectLeftBehind({0, 2, 3});
  EXPECT_EQ(std::filesystem::file_size(Part(1)), S - 1);
}

struct RoomCase {
  const char* name;
  std::uint64_t freeSpace;
  std::vector<std::uint64_t> joinOrder;
};

// A part's copy never takes the room that the parts still to come need:
// short of room, the parts wait and are joined once the last is in, so a
// disk too small fails the merge as it always did, and never a part.
TEST_F(JoinAlongTest, PartsWaitWhileTheirCopyWouldTakeThePartsRoom) {
  const std::vector<RoomCase> cases = {
      {"room for everything", fakes::Max64, {0, 1, 2, 3}},
      // Room for one segment's copy: beside the parts still to come that
      // is too little until the last part is in.
      {"room for one segment", S, {3, 0, 1, 2}},
      // Enough beside the last, short part once the third is in.
      {"room for two segments", 2 * S, {2, 3, 0, 1}},
      {"no room", 0, {3, 0, 1, 2}},
  };
  for (const RoomCase& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::Reset();
    kernel_.reset();
    kernel_ = std::make_unique<fakes::KernelScript>();
    std::filesystem::remove_all(dir_ / "out.bin.parts");
    const std::uint64_t freeSpace = c.freeSpace;
    ostrel::native::SetFreeSpace([freeSpace] { return freeSpace; });
    Serve(nullptr);

    EXPECT_EQ(Download(1), ResultOk);
    ostrel::native::SetFreeSpace(nullptr);
    EXPECT_TRUE(fakes::HoldsPattern(Output(), 0, Total));
    std::vector<std::string> wanted;
    for (std::uint64_t index : c.joinOrder) wanted.push_back(PartName(index));
    EXPECT_EQ(JoinOrder(), wanted);
  }
}

}  // namespace
