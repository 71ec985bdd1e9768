// The NAND installation against a simulated board, with the loaded image laid out by hand so
// that each case holds exactly the pieces it is about.
#include "programming/nand_install.h"

#include <gtest/gtest.h>
#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "boardsim/board_sim.h"
#include "foundation/image_buffers.h"
#include "foundation/log_boxes.h"
#include "foundation/slot_display.h"
#include "foundation/station_state.h"
#include "package/type_lists.h"
#include "programming/slot_params.h"
#include "support/app_dir.h"
#include "support/install_env.h"
#include "support/usb_sim.h"
#include "support/test_env.h"

namespace station {
namespace {

using Bytes = std::vector<uint8_t>;

// Every case installs into this one slot, which is why the slot's log lines read "device[2]".
constexpr int kSlot = 2;
constexpr uint32_t kPage = 2048;
constexpr uint32_t kBlock = 128 * 1024;
// 131072 / 2048 = 64 pages per block, so block 100 starts at page 6400 and block 110 at page 7040;
// the expected page numbers below are derived this way.
constexpr uint32_t kPagesPerBlock = kBlock / kPage;
// Exchanges recorded by the simulated board are filtered by these two opcodes: plain flash writes,
// and the partitions' head pages.
constexpr uint8_t kOpWriteFlash = 0xF4;
constexpr uint8_t kOpSpecialPage = 0xF3;

// Bytes that never make a blank (all 0xFF) page.
Bytes Pattern(size_t n, uint8_t seed) {
  // Values run from 0 to 250 because of the modulo 251, so no byte is ever 0xFF and no page of a
  // pattern can look erased. For example, with seed 1 the first bytes are 1, 8, 15.
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((i * 7 + seed) % 251);
  return b;
}

// Builds the expected flash contents of pieces that are written back to back.
Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

class NandInstall : public ::testing::Test, public testenv::ScratchStationFixture {
 protected:
  NandInstall() {
    // Image buffers are cleared here and again in the destructor, so a case never starts with
    // pieces that an earlier case loaded.
    FreeImageBuffers();
    // A selected NAND model is required, or the installation refuses to start with 22. The first
    // case clears this to reach that path.
    s().mainDlg.SetText(kNandModelList, "MX30LF1G18AC");
    // 32 MiB of 128 KiB blocks gives 256 blocks, which is room for everything these cases lay out
    // (the highest is block 110).
    cfg_.nandSizeM = 32;
    cfg_.requireDdrEnable = false;  // the hardware setting is not what these cases are about
  }
  ~NandInstall() override { FreeImageBuffers(); }

  StationState& s() { return state(); }

  // Stores one boot piece with a length that counts all four of its copies. For 300 bytes the
  // length is 1200, which is the counter that an unwritten piece keeps.
  void SetBoot(int piece, const Bytes& data) {
    ImageBuffer& b = s().images.boot[piece];
    b.data = data;
    b.data.push_back(0);
    b.length = static_cast<uint32_t>(4 * data.size());
  }
  // Places a firmware entry's bytes at a byte offset on the flash; Size is the loaded byte count
  // that the slot's counters are checked against.
  void SetEntry(int index, uint64_t offset, const Bytes& data) {
    FwEntry& e = (*s().fwEntries)[index];
    ASSERT_TRUE(e.Buffer.Reserve(data.size()));
    std::memcpy(e.Buffer.data(), data.data(), data.size());
    e.Size = data.size();
    e.Offset = offset;
  }
  // Pieces that share a name and an offset are treated as one partition, written back to back.
  // layoutSize is the area the partition owns on the flash.
  void AddPiece(const std::string& name, uint64_t offset, uint64_t layoutSize, const Bytes& data) {
    PartitionPiece p;
    p.name = name;
    p.length = data.size();
    p.offset = offset;
    p.layoutSize = layoutSize;
    ASSERT_TRUE(p.pages.Reserve(data.size()));
    std::memcpy(p.pages.data(), data.data(), data.size());
    s().images.partitionPieces.push_back(std::move(p));
  }

  // Programs the board as the job does after its hardware setting; `adjust` runs once the
  // slot's counters are filled.
  ResultCode Install(testenv::SimBoard& board, BurnOption option = {}, const std::function<void()>& adjust = {}) {
    DeviceSlot& dev = s().slots[kSlot];
    const FlashInfo info = testenv::FlashInfoOf(cfg_, kSlot);
    // The counters must be filled before `adjust` runs, so that a case can spoil them after they
    // are set and before the installation reads them.
    FillDeviceParams(kSlot);
    if (adjust) adjust();
    // The slot talks to the simulated board through its handle only while NandFullInstall runs.
    dev.DeviceHandle = board.handle();
    const ResultCode rc = NandFullInstall(kSlot, dev, info, *s().fwEntries, option, bbt_);
    dev.DeviceHandle = kInvalidHandle;  // the link closes it
    return rc;
  }

  static std::vector<boardsim::Exchange> Of(const testenv::SimBoard& board, uint8_t opcode) {
    return board.Exchanges(opcode);
  }
  bool SlotLogHas(const std::string& text) { return DeviceLogText(kSlot).find(text) != std::string::npos; }

  // One config drives both the flash info passed to the installation and the simulated board, so
  // the two always agree on sizes.
  boardsim::BoardConfig cfg_;
  // Bad block table that the installation fills. A case that runs several installs resets it
  // between them.
  NandBbt bbt_;
};

TEST_F(NandInstall, WithoutANandModelNothingIsSentAndTheOperatorIsWarned) {
  s().mainDlg.SetText(kNandModelList, "");
  for (int id : {1068, 1067, 1064, 1145, 1048}) s().mainDlg.SetEnabled(id, false);
  s().slots[kSlot].DevicePath = "/dev/board";
  DeviceSlot& dev = s().slots[kSlot];
  // A real descriptor is opened so that the test can see the refusal close it and put
  // kInvalidHandle in its place.
  dev.DeviceHandle = open("/dev/null", O_RDWR | O_CLOEXEC);
  ASSERT_GE(dev.DeviceHandle, 0);

  // 22 comes back before anything reaches the board: the slot holds only /dev/null, with no board
  // behind it.
  EXPECT_EQ(NandFullInstall(kSlot, dev, testenv::FlashInfoOf(cfg_, kSlot), *s().fwEntries, BurnOption{}, bbt_), 22);

  EXPECT_EQ(dev.DeviceHandle, kInvalidHandle) << "the device is closed";
  EXPECT_EQ(bbt_.table, nullptr);
  ASSERT_EQ(host->Prompts().size(), 1u);
  EXPECT_EQ(host->Prompts()[0].text, "The nand flash model has not been selected yet!");
  EXPECT_EQ(host->Prompts()[0].caption, "WARNING");
  EXPECT_EQ(host->Prompts()[0].flags, ui::MB_OK | ui::MB_ICONWARNING);
  EXPECT_TRUE(SlotLogHas("The nand flash model has not been selected yet\r\n"));
  // After a refusal the slot goes back to showing a connected board, not a failure.
  EXPECT_EQ(s().mainDlg.Picture(SlotButtonId(kSlot)), kPictureConnected);
  // The controls disabled above must all be enabled again by the refusal.
  for (int id : {1068, 1067, 1064, 1145, 1048}) EXPECT_TRUE(s().mainDlg.Enabled(id)) << id;
}

TEST_F(NandInstall, AFlashWithoutRoomForABadBlockTableIsRefused) {
  struct Case {
    const char* name;
    uint32_t nandSizeM, pageSize;
  };
  // 2 MiB holds 16 blocks, too few for one table entry. A page size of 0 yields no blocks at all.
  // Both cases end with 22.
  const Case cases[] = {
      {"16 blocks give no table entry", 2, kPage},
      {"no page size, so no blocks", 32, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cfg_.nandSizeM = c.nandSizeM;
    cfg_.pageSize = c.pageSize;
    // The picture is reset so that each case's check sees the picture its own run set.
    s().mainDlg.SetPicture(SlotButtonId(kSlot), 0);
    DeviceSlot& dev = s().slots[kSlot];
    EXPECT_EQ(NandFullInstall(kSlot, dev, testenv::FlashInfoOf(cfg_, kSlot), *s().fwEntries, BurnOption{}, bbt_), 22);
    EXPECT_EQ(s().mainDlg.Picture(SlotButtonId(kSlot)), kPictureFailedBase + 22);
  }
}

TEST_F(NandInstall, BootPiecesArePackedBlockByBlockFourCopiesEach) {
  // A piece of exactly one block takes one block per copy; one byte more takes two. The chain
  // ends at the first piece from the FSBL on that is missing: BL31 is, so the RSA key that
  // follows it is not written.
  const Bytes hw = Pattern(4096, 1), code = Pattern(kBlock, 2), fsbl = Pattern(kBlock + 1, 3), tee = Pattern(1, 4);
  // hw takes 4096 bytes, one block per copy; code fills a block exactly, also one; fsbl is one
  // byte over a block, so two; tee is one byte, one block. BL31 is never set, so the chain stops
  // after TEE.
  SetBoot(kBootHwsetting, hw);
  SetBoot(kBootCode, code);
  SetBoot(kBootFsbl, fsbl);
  SetBoot(kBootTee, tee);
  SetBoot(kBootRsaFw, Pattern(300, 5));
  SetEntry(FW_KERNEL, 64ull * kBlock, Pattern(1000, 6));
  // Only the bootloader is upgraded, so the kernel entry at block 64 must stay unwritten. The
  // blank check below covers blocks 26 to 65.
  testenv::SimBoard board(dir, cfg_);
  BurnOption option{};
  option.onlyUpgradeBootloader = 1;

  ASSERT_EQ(Install(board, option), kResultDone) << DeviceLogText(kSlot);

  struct Copy {
    uint32_t block;
    const Bytes* data;
  };
  std::vector<Copy> copies;
  // The copies follow each other from block 6: 6–9, 10–13, then fsbl every second block (14, 16,
  // 18, 20), then 22–25.
  for (uint32_t b : {6, 7, 8, 9}) copies.push_back({b, &hw});
  for (uint32_t b : {10, 11, 12, 13}) copies.push_back({b, &code});
  for (uint32_t b : {14, 16, 18, 20}) copies.push_back({b, &fsbl});
  for (uint32_t b : {22, 23, 24, 25}) copies.push_back({b, &tee});
  for (const Copy& c : copies) {
    SCOPED_TRACE(c.block);
    EXPECT_EQ(board.board().Flash(uint64_t{c.block} * kBlock, c.data->size()), *c.data);
    // What the copy leaves of its last block stays erased.
    const uint64_t end = uint64_t{c.block} * kBlock + c.data->size();
    // Rounds the copy's end up to a block boundary. For fsbl at block 14, end = 15·kBlock + 1
    // gives blockEnd = 16·kBlock, so 131071 bytes must read 0xFF. For code, end is already on a
    // boundary and the range is empty.
    const uint64_t blockEnd = (end + kBlock - 1) / kBlock * kBlock;
    EXPECT_EQ(board.board().Flash(end, blockEnd - end), Bytes(blockEnd - end, 0xFF));
  }
  EXPECT_EQ(board.board().Flash(26ull * kBlock, 40ull * kBlock), Bytes(40ull * kBlock, 0xFF))
      << "nothing after the TEE: no RSA key, no layout";
  // The third fsbl copy starts at block 18, which is page 18·64 = 1152. The slot log and the main
  // log word this line differently, and each is checked as it stands.
  EXPECT_TRUE(SlotLogHas("nand flash :fsbl address device[2] -  startPage : 1152 , writeBlock : 18\xE3\x80\x82\r\n"));
  EXPECT_NE(MainLogText().find("nand flash : fsbl address device[2] - startPage : 1152 , writeBlock : 18 \xE3\x80\x82\r\n"),
            std::string::npos);
  // Each copy's log line counts down from [4] to [1].
  for (const char* n : {"[4]", "[3]", "[2]", "[1]"})
    EXPECT_TRUE(SlotLogHas(std::string("nand flash: fsbl has been written ") + n + "\r\n")) << n;
  EXPECT_EQ(s().slots[kSlot].Remaining.boot[kBootFsbl], 0);
  // The fsbl counter drops to zero over its four copies, while the RSA key's stays at 4 × 300.
  EXPECT_EQ(s().slots[kSlot].Remaining.boot[kBootRsaFw], 4 * 300) << "a piece that is not written keeps its counter";
}

TEST_F(NandInstall, PiecesOfOnePartitionAreWrittenBackToBackThenItsHeadPage) {
  // Partition 0 in three pieces, partition 1 without an image, partition 2 in one piece.
  const Bytes a = Pattern(2 * kPage, 10), b = Pattern(3 * kPage, 11), c = Pattern(kPage, 12), d = Pattern(5 * kPage, 13);
  // Partition 0 starts at block 100, page 6400, and partition 2 at block 110, page 7040.
  const uint64_t part0 = 100ull * kBlock, part2 = 110ull * kBlock;
  AddPiece(" PART0", part0, 4ull * kBlock, a);
  AddPiece(" PART0", part0, 4ull * kBlock, b);
  AddPiece(" PART0", part0, 4ull * kBlock, c);
  AddPiece(" PART2", part2, 2ull * kBlock + 100, d);
  // Partition 1 has a size of 0, so it gets no data and no head page; only two head pages are
  // expected.
  s().images.partitionFileSizes = {static_cast<int64_t>(6 * kPage), 0, static_cast<int64_t>(5 * kPage)};
  s().images.partitionCount = 3;
  testenv::SimBoard board(dir, cfg_);

  ASSERT_EQ(Install(board), kResultDone) << DeviceLogText(kSlot);

  // The three pieces fill pages 6400–6405 with no gap between them.
  EXPECT_EQ(board.board().Flash(part0, 6 * kPage), Concat({a, b, c}));
  // The head page that follows the data repeats the partition's first page.
  EXPECT_EQ(board.board().Flash(part0 + 6 * kPage, kPage), Bytes(a.begin(), a.begin() + kPage)) << "head page";
  EXPECT_EQ(board.board().Flash(part2, 5 * kPage), d);
  EXPECT_EQ(board.board().Flash(part2 + 5 * kPage, kPage), Bytes(d.begin(), d.begin() + kPage)) << "head page";

  // Each piece is sent to its own pages, the next piece right after the previous one's.
  std::vector<uint32_t> piecePages;
  // Writes of no data, and writes below the partition area such as the table, are left out. The
  // expected pages are 6400, then 6402 after a's two pages, 6405 after b's three, and 7040 for
  // partition 2.
  for (const boardsim::Exchange& e : Of(board, kOpWriteFlash))
    if (e.transferLength > 0 && e.address >= part0 / kPage) piecePages.push_back(e.address);
  EXPECT_EQ(piecePages, (std::vector<uint32_t>{6400, 6402, 6405, 7040}));

  const std::vector<boardsim::Exchange> heads = Of(board, kOpSpecialPage);
  ASSERT_EQ(heads.size(), 2u);
  // 6400 + 6 = 6406, which is the page number that the log line below reports.
  EXPECT_EQ(heads[0].address, (part0 + 6 * kPage) / kPage);
  // Partition 0 owns 4 blocks and its 6 pages of data lie inside the first, leaving 3.
  EXPECT_EQ(heads[0].extra, 3u) << "blocks of the area after the data";
  EXPECT_EQ(heads[1].extra, 1u);
  EXPECT_EQ(heads[1].partMarker, 0xFF);
  EXPECT_TRUE(SlotLogHas(" PART0 nand flash head file - device[2] - Page number : 6406 \xE3\x80\x82\r\n"));
  EXPECT_TRUE(SlotLogHas("[ PART0]\r\n"));
  // Every partition counter has run down to zero.
  EXPECT_EQ(s().slots[kSlot].Remaining.partitions, (std::vector<int64_t>{0, 0, 0, 0}));
}

TEST_F(NandInstall, AHeadPageTheBoardFailsIsSentAgainAtMostThreeTimes) {
  struct Case {
    const char* name;
    bool keepFailing;
    ResultCode result;
    size_t sends;
  };
  // A head page that fails once is sent again and the installation succeeds. One that fails every
  // time is sent kHeadPageSendLimit times and the installation ends with 7.
  const Case cases[] = {
      {"fails once", false, kResultDone, 2},
      {"keeps failing", true, 7, kHeadPageSendLimit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreeImageBuffers();
    s().images.partitionFileSizes = {static_cast<int64_t>(2 * kPage)};
    // Each case clears the buffers and loads a single two-page piece at block 100.
    AddPiece(" PART0", 100ull * kBlock, kBlock, Pattern(2 * kPage, 20));
    testenv::SimBoard board(dir, cfg_);
    // 100 × 64 = 6400. With two data pages, the head page goes to 6402.
    constexpr uint32_t piecePage = 100 * kPagesPerBlock;
    // The hook sees every exchange: a failure is injected after the data write, and in the second
    // case after every head page too.
    board.board().SetExchangeHook([&board, &c](const boardsim::Exchange& e) {
      // Fail the exchange after the partition's data, and every head page after that.
      if ((e.opcode == kOpWriteFlash && e.address == piecePage) || (c.keepFailing && e.opcode == kOpSpecialPage))
        board.SetFaults([](boardsim::Faults& f) { f.failStatusExchange = 0; });
    });

    EXPECT_EQ(Install(board), c.result) << DeviceLogText(kSlot);
    const std::vector<boardsim::Exchange> heads = Of(board, kOpSpecialPage);
    EXPECT_EQ(heads.size(), c.sends);
    // Every retry goes to the same page, not to a later one.
    for (const boardsim::Exchange& e : heads) EXPECT_EQ(e.address, piecePage + 2) << "always the same page";
    board.board().SetExchangeHook({});
  }
}

// A write the board fails (status 1) in each state before the partitions' head pages ends the
// installation with 7 under that state's step name, logs the state's failure lines and sends
// nothing more. Every item goes out in one exchange, whole pages of data without a blank one.
TEST_F(NandInstall, AFailedWriteEndsTheInstallationWithItsStatesLinesAndLabel) {
  // All seven kinds of boot piece are 1000 bytes, so each copy takes exactly one block.
  for (int k = 0; k < kBootPieceCount; ++k) SetBoot(k, Pattern(1000, static_cast<uint8_t>(50 + k)));
  // Entry i at block 40 + 2i: the gold table one block after the table stays clear of the next.
  auto entryPage = [](int i) { return (40u + 2u * i) * kPagesPerBlock; };
  // entryPage(i) is (40 + 2i)·64, so entries sit two blocks apart and the gold table can take the
  // block right after the table. Each 3000-byte entry spans two pages.
  for (int i = FW_KERNEL; i <= FW_GOLD_AKERNEL; ++i)
    SetEntry(i, uint64_t{entryPage(i)} * kPage, Pattern(3000, static_cast<uint8_t>(60 + i)));
  s().images.partitionFileSizes = {3000};
  s().images.partitionCount = 1;
  AddPiece(" PART0", 100ull * kBlock, 2ull * kBlock, Pattern(3000, 90));
  // Piece k's copies take one block each, the pieces one after the other from block 6.
  auto bootPage = [](int piece, int copy) { return (6u + 4u * piece + copy) * kPagesPerBlock; };

  // bootPage(piece, copy) is (6 + 4·piece + copy)·64. For example, piece 2, copy 1 gives block 15,
  // page 960.
  struct Case {
    const char* step;
    uint32_t page;          // where the failing write goes
    const char* label;
    const char* slotLine;   // what the slot's log holds after the report
    const char* mainLine;   // the main log's last line, or none
  };
  // The labels and log lines are matched byte for byte against what the installation writes,
  // spelling and spacing included. The gold profile's page is block 3, independent of the entries'
  // offsets.
  const Case cases[] = {
      {"hwsetting", bootPage(kBootHwsetting, 0), "nand flash :full install hwsetting",
       "nand flash : hwsetting write failed!\r\n", "nand flash : hwsetting write fail!\r\n"},
      {"bootcode, last copy", bootPage(kBootCode, 3), "nand flash : full install bootcode",
       "nand flash : bootcode (lk.bin) write fail!\r\n", "nand flash : bootcode (lk.bin) write fail!\r\n"},
      {"fsbl", bootPage(kBootFsbl, 1), "nand flash: full install fsbl", "nand flash : fsbl write failed!\r\n",
       "nand flash : fsbl write fail!\r\n"},
      {"tee", bootPage(kBootTee, 0), "nand flash: full install tee.bin", "nand flash : tee.bin write fail!\r\n",
       "nand flash : tee.bin write fail!\r\n"},
      {"bl31", bootPage(kBootBl31, 2), "nand flash: full install bl31", "nand flash : bl31 write failed!\r\n",
       "nand flash : bl31 write fail!\r\n"},
      {"rsa fw", bootPage(kBootRsaFw, 0), "nand flash: full install rsa fw", "nand flash : rsa fw write failed!\r\n",
       "nand flash : rsa fw write fail!\r\n"},
      {"rsa tee, last copy", bootPage(kBootRsaTee, 3), "nand flash: full install rsa tee",
       "nand flash : rsa tee write fail!\r\n", "nand flash : rsa tee write fail!\r\n"},
      {"kernel", entryPage(FW_KERNEL), "nand flash: full installFW_KERNEL ", "FW_KERNEL wirte failed!\r\n", nullptr},
      {"rescue dt", entryPage(FW_RESCUE_DT), "nand flash: full installFW_RESCUE_DT ",
       "FW_RESCUE_DT write failed!\r\n", nullptr},
      {"kernel dt", entryPage(FW_KERNEL_DT), "nand flash: full installFW_KERNEL_DT ",
       "FW_KERNEL_DT write faileds!\r\n", nullptr},
      {"rescue rootfs", entryPage(FW_RESCUE_ROOTFS), "nand flash: full installFW_RESCUE_ROOTFS ",
       "FW_RESCUE_ROOTFS write failed!\r\n", nullptr},
      {"kernel rootfs", entryPage(FW_KERNEL_ROOTFS), "nand flash: full installFW_KERNEL_ROOTFS ",
       "FW_KERNEL_ROOTFS write failed!\r\n", nullptr},
      {"nas rescue kernel", entryPage(FW_NAS_RESCUE_KERNEL), "nand flash: full installFW_NAS_RESCUE_KERNEL ",
       "FW_NAS_RESCUE_KERNEL write failed!\r\n", nullptr},
      {"nas rescue dt", entryPage(FW_NAS_RESCUE_DT), "nand flash: full install FW_NAS_RESCUE_DT ",
       "FW_NAS_RESCUE_DT write failed!\r\n", nullptr},
      {"nas rescue rootfs", entryPage(FW_NAS_RESCUE_ROOTFS), "nand flash: full install FW_NAS_RESCUE_ROOTFS ",
       "FW_NAS_RESCUE_ROOTFS write failed!\r\n", nullptr},
      {"audio kernel", entryPage(FW_AKERNEL), "nand flash: full install FW_AKERNEL ", "FW_AKERNEL write failed!\r\n",
       nullptr},
      {"tee kernel", entryPage(FW_TEEKERNEL), "nand flash: full install FW_TEEKERNEL ",
       "FW_TEEKERNEL write failed!\r\n", nullptr},
      {"bl31 entry", entryPage(FW_BL31), "nand flash: full install FW_BL31 ", "FW_BL31 write failed!\r\n", nullptr},
      {"p uboot", entryPage(FW_P_UBOOT), "nand flash: full install FW_P_UBOOT ", "FW_P_UBOOT write failed!\r\n",
       nullptr},
      {"da logo", entryPage(FW_DALOGO), "nand flash: full install FW_DALOGO ", "FW_DALOGO write failed!\r\n",
       nullptr},
      {"di logo", entryPage(FW_DILOGO), "nand flash: full install FW_DILOGO ", "FW_DILOGO write failed!\r\n",
       nullptr},
      {"ci logo", entryPage(FW_CILOGO1), "nand flash: full install FW_CILOGO1 ", "FW_CILOGO1 write failed!\r\n",
       nullptr},
      {"firmware table", entryPage(FW_FWTBL), "nand install :FW_FWTBL ", "FW_FWTBL write failed!\r\n", nullptr},
      {"gold firmware table", entryPage(FW_FWTBL) + kPagesPerBlock, "nand install W_FW_GOLD_TABLE",
       "FW_FWTBL write failed!\r\n", nullptr},
      {"config", entryPage(FW_CONFIG), "nand flash : full install FW_CONFIG ", "FW_CONFIG write failed!\r\n",
       nullptr},
      {"profile", entryPage(FW_PROFILE), "nand flash: full  installFW_PROFILE ", "FW_PROFILE write failed!\r\n",
       nullptr},
      {"gold profile", 3 * kPagesPerBlock, "nand flash: full install W_FW_GOLD_PROFILE",
       "FW_PROFILE write failed!\r\n", nullptr},
      {"gold kernel", entryPage(FW_GOLD_KERNEL), "nand flash: full installFW_GOLD_KERNEL ",
       "FW_GOLD_KERNEL write failed!\r\n", nullptr},
      {"gold rescue dt", entryPage(FW_GOLD_RESCUE_DT), "nand flash: full installFW_GOLD_RESCUE_DT ",
       "FW_GOLD_RESCUE_DT write failed!\r\n", nullptr},
      {"gold rootfs", entryPage(FW_GOLD_ROOTFS), "nand flash: full installFW_GOLD_ROOTFS ",
       "FW_GOLD_ROOTFS write failed!\r\n", nullptr},
      {"gold audio kernel", entryPage(FW_GOLD_AKERNEL), "nand flash: full installFW_GOLD_AKERNEL ",
       "FW_GOLD_AKERNEL write failed!\r\n", nullptr},
      {"partition piece", 100 * kPagesPerBlock, "nand flash: full install PART0", " PART0write failed!\r\n", nullptr},
  };

  // Which exchange writes each page, from a run the board lets through.
  std::vector<boardsim::Exchange> clean;
  {
    // A run without failures records which exchange index writes each page; each case then fails
    // exactly that exchange.
    testenv::SimBoard board(dir, cfg_);
    ASSERT_EQ(Install(board), kResultDone) << DeviceLogText(kSlot);
    clean = board.board().exchanges();
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    const auto at = std::find_if(clean.begin(), clean.end(), [&c](const boardsim::Exchange& e) {
      return e.opcode == kOpWriteFlash && e.address == c.page;
    });
    ASSERT_NE(at, clean.end()) << "no write to page " << c.page;
    const size_t failing = static_cast<size_t>(at - clean.begin());
    // Only one exchange may touch the page; otherwise failing that index might not hit the write
    // this case is about.
    ASSERT_EQ(std::count_if(clean.begin(), clean.end(), [&c](const boardsim::Exchange& e) { return e.address == c.page; }),
              1) << "one exchange writes the page";
    testenv::SimBoard board(dir, cfg_);
    // Only the status of that one exchange fails; everything before it goes through.
    board.SetFaults([failing](boardsim::Faults& f) { f.failStatusExchange = static_cast<int>(failing); });
    // The main log is emptied so that its last line comes from this case alone.
    s().optionsDlg.SetText(kMainLogControlId, "");
    // A table filled by the previous case must not carry into this one.
    bbt_ = NandBbt{};

    EXPECT_EQ(Install(board), 7);
    // The failing exchange must be the last one the board saw.
    EXPECT_EQ(board.board().exchanges().size(), failing + 1) << "nothing is written after the failure";
    const std::string log = testenv::TakeErrorLogs(dir.str());
    // The error log must end with the state's label followed by the status-failure line.
    const std::string tail = std::string(c.label) + "\r\nError - (CSW) Stat failed !\r\n";
    EXPECT_TRUE(log.size() >= tail.size() && log.compare(log.size() - tail.size(), tail.size(), tail) == 0) << log;
    EXPECT_EQ(DeviceLogText(kSlot), c.slotLine);
    if (c.mainLine) {
      const std::string main = MainLogText(), line = c.mainLine;
      EXPECT_TRUE(main.size() >= line.size() && main.compare(main.size() - line.size(), line.size(), line) == 0)
          << main;
    }
    EXPECT_EQ(s().mainDlg.Picture(SlotButtonId(kSlot)), kPictureFailedBase + 7);
  }
}

TEST_F(NandInstall, AWriteThatLeavesItsItemUnsentIsNeverASuccess) {
  struct Case {
    const char* name;
    std::function<void(RemainingBytes&)> spoil;
  };
  // Counters below zero, above the loaded size, or short of it must all refuse the item with 3
  // before anything is written.
  const Case cases[] = {
      {"entry counter below zero", [](RemainingBytes& r) { r.entries[FW_KERNEL] = -1; }},
      {"entry counter beyond the loaded bytes", [](RemainingBytes& r) { r.entries[FW_KERNEL] += kPage; }},
      {"boot piece counter below zero", [](RemainingBytes& r) { r.boot[kBootHwsetting] = -16; }},
      {"entry counter short of the loaded bytes", [](RemainingBytes& r) { r.entries[FW_KERNEL] -= kPage; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreeImageBuffers();
    // The hwsetting piece is empty, so its length and counter start at 0.
    SetBoot(kBootHwsetting, {});
    SetEntry(FW_KERNEL, 64ull * kBlock, Pattern(5000, 30));
    testenv::SimBoard board(dir, cfg_);

    EXPECT_EQ(Install(board, {}, [&] { c.spoil(s().slots[kSlot].Remaining); }), 3);
    EXPECT_EQ(s().mainDlg.Picture(SlotButtonId(kSlot)), kPictureFailedBase + 3);
    // Not even the flash writes that come before the spoiled item are sent.
    EXPECT_TRUE(Of(board, kOpWriteFlash).empty()) << "nothing was sent, and nothing after it";
  }
}

TEST_F(NandInstall, APartitionPieceWithoutItsWholeCounterIsNotWritten) {
  struct Case {
    const char* name;
    std::function<void(RemainingBytes&)> spoil;
  };
  // A missing counter and a counter one page short are refused alike, with 3.
  const Case cases[] = {
      {"no counter for the piece", [](RemainingBytes& r) { r.partitions.clear(); }},
      {"counter short of the piece", [](RemainingBytes& r) { r.partitions[0] -= kPage; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreeImageBuffers();
    s().images.partitionFileSizes = {static_cast<int64_t>(3 * kPage)};
    s().images.partitionCount = 1;
    AddPiece(" PART0", 100ull * kBlock, 2ull * kBlock, Pattern(3 * kPage, 40));
    testenv::SimBoard board(dir, cfg_);

    EXPECT_EQ(Install(board, {}, [&] { c.spoil(s().slots[kSlot].Remaining); }), 3) << DeviceLogText(kSlot);
    // Writes below page 6400, such as boot pieces or the table, may still go out; none may reach
    // the partition.
    for (const boardsim::Exchange& e : Of(board, kOpWriteFlash))
      EXPECT_LT(e.address, 100 * kPagesPerBlock) << "nothing of the partition was sent";
    // Without its data written, the partition gets no head page either.
    EXPECT_TRUE(Of(board, kOpSpecialPage).empty()) << "no head page for a partition that is not there";
  }
}

}  // namespace
}  // namespace station
