// The board simulator driven over its device node by a tiny client of its own that builds the
// wrappers byte by byte, as the boards' documentation lays them out.
#include "boardsim/board_sim.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/aes128.h"
#include "platform/clock.h"
#include "platform/device_nodes.h"
#include "support/test_env.h"

// Declared so Program can copy the test process's environment into the spawned board program.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Bitwise CRC-32 (reflected 0xEDB88320), kept apart from the station's own.
uint32_t Crc(const Bytes& b) {
  // Starts from all ones and inverts at the end, so an empty input gives 0.
  uint32_t c = 0xFFFFFFFFu;
  for (uint8_t x : b) {
    c ^= x;
    // Shifts each bit out low first and folds in the reflected polynomial whenever the dropped bit
    // was 1.
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
  }
  return ~c;
}

// Stores little endian, low byte first. There is no range check beyond the vector's own, so `at +
// 1` must lie inside `b`.
void Put16(Bytes& b, size_t at, uint16_t v) {
  b[at] = uint8_t(v);
  b[at + 1] = uint8_t(v >> 8);
}
// Little endian like Put16: byte i takes bits 8i..8i+7, so 0x11223344 at 0 gives 44 33 22 11.
void Put32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}
uint32_t Get32(const Bytes& b, size_t at) {
  // The top byte is widened to uint32_t before the shift by 24, because a promoted int shifted
  // there would overflow when the byte is 0x80 or more.
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (uint32_t(b[at + 3]) << 24);
}

// The defaults form a well-formed wrapper. Its tag is the one Csw::valid expects back, and
// blockLength 28 equals the bytes from offset 15 (opcode) through 42 (end of crc).
struct Cbw {
  uint32_t signature = 0x43425355, tag = 0x12345678, transferLength = 0;
  uint8_t flags = 0, indicator = 3, routing = 0, blockLength = 28;
  uint8_t opcode = 0, subCode = 0;
  uint32_t address = 0;
  uint8_t ecc = 0, flashType = 0;
  uint16_t pageSize = 0;
  uint32_t blockSizeK = 0, flashSizeM = 0;
  uint16_t partMarker = 0;
  uint32_t extra = 0, crc = 0;

  // Lays the fields out at fixed offsets in 43 bytes. Byte 13 packs the indicator's low nibble
  // with `routing`, which is ORed in unmasked, so routing must keep to the upper nibble: indicator
  // 1 with routing 0x60 gives 0x61.
  Bytes Frame() const {
    Bytes b(43, 0);
    Put32(b, 0, signature);
    Put32(b, 4, tag);
    Put32(b, 8, transferLength);
    b[12] = flags;
    b[13] = uint8_t((indicator & 0x0F) | routing);
    b[14] = blockLength;
    b[15] = opcode;
    b[16] = subCode;
    Put32(b, 17, address);
    b[21] = ecc;
    b[22] = flashType;
    Put16(b, 23, pageSize);
    Put32(b, 25, blockSizeK);
    Put32(b, 29, flashSizeM);
    Put16(b, 33, partMarker);
    Put32(b, 35, extra);
    Put32(b, 39, crc);
    return b;
  }
};

struct Csw {
  // status defaults to 0xEE, so the value_or(Csw{}) fallback for a missing reply matches none of
  // the statuses 0 to 3 the tests expect.
  uint32_t signature = 0, tag = 0, value = 0;
  uint8_t flagByte = 0, status = 0xEE;
  Bytes key;
  // Checks the fixed status signature and the default tag every Cbw carries. The fault tests count
  // replies that fail it.
  bool valid() const { return signature == 0x53425355 && tag == 0x12345678; }
};

// Sub-code the board expects with each opcode; opcodes not listed get 0. A write with sub-code 0,
// or with the special page's 4 on 0xF4, is refused in RefusesBrokenWrappersAndStaysInStep.
uint8_t SubCodeOf(uint8_t op) {
  switch (op) {
    case 0xF1: return 3;
    case 0xF2: return 2;
    case 0xF3: return 4;
    case 0xF4: return 1;
    case 0xF9: return 5;
    case 0xFA: return 6;
    case 0xFB: return 7;
    default: return 0;  // 0xF5, 0xF6, 0xFC
  }
}

// The payload each no-data command carries, terminating NUL included. A changed letter or a
// missing NUL gets status 1.
const Bytes kTest = {'t', 'e', 's', 't', 0};

// Talks to one board node over a Unix stream socket. Each wrapper, data block and status goes as
// one frame through plat::WriteFrame and plat::ReadFrame.
class Client {
 public:
  explicit Client(const std::string& path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // strncpy leaves the last byte of the zeroed address untouched, so sun_path stays terminated;
    // a longer path would be cut short.
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    // On failure the descriptor is dropped and fd_ becomes -1, so connected() reports false.
    // VanishesInTheMiddleOfATransfer relies on this after the node is gone.
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~Client() { Close(); }
  // Safe to call twice: the descriptor is closed only once and then marked -1.
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  bool connected() const { return fd_ >= 0; }
  // Something has arrived (looked at without waiting).
  bool HasData() const {
    // A zero timeout makes poll return at once. A positive count means an event is pending on the
    // socket.
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
  }

  bool Send(const Bytes& frame) { return plat::WriteFrame(fd_, frame.data(), frame.size()); }
  plat::FrameResult Next(Bytes& out, int timeoutMs = 5000) { return plat::ReadFrame(fd_, out, timeoutMs); }

  std::optional<Csw> ReadCsw(int timeoutMs = 5000) {
    Bytes f;
    // A status wrapper is exactly 50 bytes. A timeout, a closed stream or any other length gives
    // nullopt, so callers can tell "no reply" from a failed status.
    if (Next(f, timeoutMs) != plat::FrameResult::Ok || f.size() != 50) return std::nullopt;
    Csw c;
    c.signature = Get32(f, 0);
    c.tag = Get32(f, 4);
    c.value = Get32(f, 8);
    c.flagByte = f[12];
    c.status = f[13];
    // Bytes 14..29 are the 16-byte key field. The rest of the frame after it is not read.
    c.key.assign(f.begin() + 14, f.begin() + 30);
    return c;
  }

  // A write or a no-data command: the wrapper (length and CRC of `data` unless `edit` changes
  // them), the data frame, then one status wrapper.
  Csw Write(uint8_t op, uint32_t address, uint8_t indicator, const Bytes& data,
            const std::function<void(Cbw&)>& edit = {}) {
    // Fills a sound wrapper from the data first and applies `edit` last, so a test can break any
    // field, length and CRC included. The data frame is still sent after an edited wrapper, which
    // keeps the stream in step whatever the board decides.
    Cbw w;
    w.opcode = op;
    w.subCode = SubCodeOf(op);
    w.address = address;
    w.indicator = indicator;
    w.transferLength = uint32_t(data.size());
    w.crc = Crc(data);
    // 0xFF is set only here; SendCommand and Read leave partMarker at 0.
    w.partMarker = 0xFF;
    if (edit) edit(w);
    EXPECT_TRUE(Send(w.Frame()));
    EXPECT_TRUE(Send(data));
    auto c = ReadCsw();
    EXPECT_TRUE(c.has_value());
    // A missing reply has already failed the EXPECT above; the default Csw then keeps any status
    // check from passing by accident.
    return c.value_or(Csw{});
  }
  // Address 0 and indicator 3, with the test payload as the data frame.
  Csw Command(uint8_t op) { return Write(op, 0, 3, kTest); }
  // The wrapper and the payload of a no-data command, leaving its status wrappers unread.
  bool SendCommand(uint8_t op) {
    // Same wrapper as Command but no status is read, so the busy, wrong-wrapper, dropped and late
    // tests can read each reply themselves.
    Cbw w;
    w.opcode = op;
    w.subCode = SubCodeOf(op);
    w.transferLength = uint32_t(kTest.size());
    w.crc = Crc(kTest);
    return Send(w.Frame()) && Send(kTest);
  }

  // A read: the wrapper, then the data frame and the status wrapper.
  std::pair<Bytes, Csw> Read(uint8_t op, uint32_t address, uint32_t length) {
    Cbw w;
    w.opcode = op;
    w.subCode = 0;
    // 0x80 marks a read. No data frame follows the wrapper; the board answers with its data frame
    // and then the status.
    w.flags = 0x80;
    w.address = address;
    w.transferLength = length;
    EXPECT_TRUE(Send(w.Frame()));
    Bytes data;
    // If the board refuses a read it sends only the status, and this read would take that status
    // as data. RefusedReadSendsOnlyTheStatus therefore builds its wrapper by hand.
    EXPECT_EQ(Next(data), plat::FrameResult::Ok);
    auto c = ReadCsw();
    EXPECT_TRUE(c.has_value());
    return {data, c.value_or(Csw{})};
  }

 private:
  int fd_ = -1;
};

Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  // Byte i is seed + 7i + i/256, truncated to 8 bits. 7i alone repeats every 256 bytes (7·256 =
  // 1792 ≡ 0), so the i>>8 term moves each 256-byte stretch by one: i = 256 gives seed + 1.
  // Different seeds tell chunks apart.
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 7 + (i >> 8));
  return b;
}

boardsim::BoardConfig SmallNand() {
  boardsim::BoardConfig c;
  c.flash = boardsim::FlashKind::Nand;
  c.pageSize = 2048;
  c.blockSizeK = 128;  // 64 pages a block
  // 8 MiB over 128 KiB blocks gives 64 blocks of 64 pages, so the bad block 5 covers pages
  // 320..383.
  c.nandSizeM = 8;     // 64 blocks
  c.badBlocks = {5};
  return c;
}

boardsim::BoardConfig SmallEmmc() {
  boardsim::BoardConfig c;
  c.flash = boardsim::FlashKind::Emmc;
  // 4 MiB of 512-byte sectors, 8192 sectors, the last one being 8191.
  c.emmcBytes = 4u << 20;
  return c;
}

// The DDR address PowerOn's hardware setting goes to. The DDR run case and SavesFlashAndDdr read
// the same bytes back there.
constexpr uint32_t kHwAddress = 0x1500000;

class BoardSimTest : public ::testing::Test {
 protected:
  void Start(boardsim::BoardConfig cfg) {
    // Plug returns the node's path, or an empty string on failure. A failing ASSERT leaves only
    // Start, not the test. Calling Start again replaces the board and client, as
    // RefusesARepeatItDidNotAskFor does for each case.
    board_ = std::make_unique<boardsim::Board>(std::move(cfg));
    path_ = board_->Plug(folder(), "board-a");
    ASSERT_FALSE(path_.empty());
    client_ = std::make_unique<Client>(path_);
    ASSERT_TRUE(client_->connected());
  }
  // Hardware setting and DDR enable, as the station does before any flash write.
  void PowerOn() {
    // 300 pattern bytes with seed 1 through 0xF5, then the DDR enable.
    // FlashWritesWaitForHardwareSettingAndDdrEnable shows the order matters: 0xFA before 0xF5 is
    // refused.
    ASSERT_EQ(client_->Write(0xF5, kHwAddress, 3, Pattern(300, 1)).status, 0);
    ASSERT_EQ(client_->Command(0xFA).status, 0);
  }
  // Faults of the plugged board, changed under its lock.
  template <class F>
  void SetFaults(F change) {
    // The board's lock is held while `change` runs, so the board sees the whole set of faults at
    // once.
    std::lock_guard g(board_->lock());
    change(board_->faults());
  }
  // The same folder name every call, so a second Plug in a test finds the same node path again.
  std::string folder() const { return (dir_ / "{7b56a5d6-cd10-4410-9f59-9a5e71269882}").string(); }

  // Members are destroyed in reverse order: the client closes before the board goes, the board
  // before the scratch folder is removed, and the clock last.
  plat::ScopedFastClock clock_;
  testenv::ScratchDir dir_;
  std::unique_ptr<boardsim::Board> board_;
  std::unique_ptr<Client> client_;
  std::string path_;
};

// ---------------------------------------------------------------------------------------------

TEST_F(BoardSimTest, RefusesBrokenWrappersAndStaysInStep) {
  Start(SmallEmmc());
  PowerOn();
  const Bytes data = Pattern(1024, 9);
  // Each case changes one field of an otherwise sound wrapper. The signature case puts in the
  // value status wrappers carry, the tag and block length cases are off by one, and the two length
  // cases make the announced length disagree with the data frame that is still sent.
  struct Case {
    const char* name;
    std::function<void(Cbw&)> edit;
    // With the read flag set the board expects no data frame, so that case sends the wrapper
    // alone.
    bool dataPhase = true;  // a wrapper that announces a read has none
  };
  const Case cases[] = {
      {"signature", [](Cbw& w) { w.signature = 0x53425355; }},
      {"tag", [](Cbw& w) { w.tag = 0x12345679; }},
      {"command block length", [](Cbw& w) { w.blockLength = 27; }},
      {"sub-code", [](Cbw& w) { w.subCode = 0; }},
      {"special page's sub-code on a flash write", [](Cbw& w) { w.subCode = 4; }},
      {"unknown opcode", [](Cbw& w) { w.opcode = 0xF7; }},
      {"transfer length above the data frame", [](Cbw& w) { w.transferLength += 1; }},
      {"transfer length below the data frame", [](Cbw& w) { w.transferLength -= 1; }},
      {"payload CRC", [](Cbw& w) { w.crc ^= 1; }},
      {"unknown indicator", [](Cbw& w) { w.indicator = 5; }},
      {"read flag on a write", [](Cbw& w) { w.flags = 0x80; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.dataPhase) {
      // Each broken wrapper, followed by its data frame, gets status 1.
      EXPECT_EQ(client_->Write(0xF4, 16, 3, data, c.edit).status, 1);
    } else {
      Cbw w;
      w.opcode = 0xF4;
      // Built by hand so no data frame follows. Sub-code 1 is SubCodeOf(0xF4), so only the read
      // flag is at fault.
      w.subCode = 1;
      w.address = 16;
      w.transferLength = uint32_t(data.size());
      c.edit(w);
      ASSERT_TRUE(client_->Send(w.Frame()));
      auto s = client_->ReadCsw();
      ASSERT_TRUE(s);
      EXPECT_EQ(s->status, 1);
    }
    // Sector 16, bytes 8192..9215, must still read erased after each refusal.
    EXPECT_EQ(board_->Flash(16 * 512, data.size()), Bytes(data.size(), 0xFF));
  }
  // The stream is still in step: a sound write goes through.
  EXPECT_EQ(client_->Write(0xF4, 16, 3, data).status, 0);
  EXPECT_EQ(board_->Flash(16 * 512, data.size()), data);
}

TEST_F(BoardSimTest, AnswersAShortWrapperFrameWithAFailedStatus) {
  Start(SmallEmmc());
  // The default wrapper with its last byte dropped is 42 bytes, one short of a full wrapper.
  Bytes frame = Cbw{}.Frame();
  frame.pop_back();
  ASSERT_TRUE(client_->Send(frame));
  auto s = client_->ReadCsw();
  ASSERT_TRUE(s);
  // Even a wrapper too short to read fully is answered with a proper status wrapper carrying the
  // default tag, and the next command still goes through.
  EXPECT_TRUE(s->valid());
  EXPECT_EQ(s->status, 1);
  EXPECT_EQ(client_->Command(0xF2).status, 0);
}

TEST_F(BoardSimTest, NoDataCommandsNeedTheTestPayload) {
  Start(SmallEmmc());
  // A changed letter and a payload without its NUL are both refused; only the exact test payload
  // passes.
  EXPECT_EQ(client_->Write(0xF2, 0, 3, Bytes{'t', 'e', 's', 'x', 0}).status, 1);
  EXPECT_EQ(client_->Write(0xF2, 0, 3, Bytes{'t', 'e', 's', 't'}).status, 1);
  EXPECT_EQ(client_->Command(0xF2).status, 0);
}

TEST_F(BoardSimTest, FlashWritesWaitForHardwareSettingAndDdrEnable) {
  Start(SmallNand());
  const Bytes page = Pattern(2048, 3);
  // Each refusal is paired with a later success, so the gate is the only thing that differs. NAND
  // addresses count pages, so page 64 is byte 131072.
  EXPECT_EQ(client_->Write(0xF4, 64, 3, page).status, 1) << "before anything";
  EXPECT_EQ(client_->Command(0xFA).status, 1) << "DDR enable without a hardware setting";
  EXPECT_EQ(client_->Write(0xF5, kHwAddress, 3, Pattern(300, 1)).status, 0);
  EXPECT_TRUE(board_->hwsettingDone());
  EXPECT_EQ(board_->Ddr(kHwAddress, 300), Pattern(300, 1));
  // The head page write 0xF3 is held back by the same gate as 0xF4.
  EXPECT_EQ(client_->Write(0xF3, 64, 3, page).status, 1) << "hardware setting but no DDR enable";
  EXPECT_EQ(client_->Command(0xFA).status, 0);
  EXPECT_TRUE(board_->ddrEnabled());
  EXPECT_EQ(client_->Write(0xF4, 64, 3, page).status, 0);
  EXPECT_EQ(board_->Flash(64 * 2048, 2048), page);

  // 0xF2 clears both the hardware setting and the DDR enable, so writes and the enable are refused
  // again.
  EXPECT_EQ(client_->Command(0xF2).status, 0);  // reset
  EXPECT_FALSE(board_->ddrEnabled());
  EXPECT_FALSE(board_->hwsettingDone());
  EXPECT_EQ(client_->Write(0xF4, 128, 3, page).status, 1);
  EXPECT_EQ(client_->Command(0xFA).status, 1);
}

TEST_F(BoardSimTest, TakesFlashWritesWithoutDdrWhenNotRequired) {
  auto cfg = SmallNand();
  // With requireDdrEnable off, a flash write is taken without PowerOn.
  cfg.requireDdrEnable = false;
  Start(cfg);
  EXPECT_EQ(client_->Write(0xF4, 64, 3, Pattern(2048, 3)).status, 0);
}

// Placement of the chunks of a run.
struct Step {
  uint8_t op;
  uint8_t indicator;
  uint32_t address;
  size_t length;
  // An offset in the flash, or for 0xF9 the DDR address.
  uint64_t expectAt;  // byte offset in the memory written
};
struct PlacementCase {
  const char* name;
  boardsim::FlashKind kind;
  std::vector<Step> steps;
  // (from, length) byte ranges.
  std::vector<std::pair<uint64_t, uint64_t>> erased;  // ranges that must stay 0xFF
};

// Used by gtest to print a failing parameter by its name instead of its raw bytes.
void PrintTo(const PlacementCase& c, std::ostream* os) { *os << c.name; }

class PlacementTest : public BoardSimTest, public ::testing::WithParamInterface<PlacementCase> {};

TEST_P(PlacementTest, PlacesChunksByIndicator) {
  const PlacementCase& pc = GetParam();
  // NOR and NAND runs start from SmallNand and take the kind from the case. The NOR size is set
  // for every case, and the bad block is cleared so it cannot move any chunk.
  boardsim::BoardConfig cfg = pc.kind == boardsim::FlashKind::Emmc ? SmallEmmc() : SmallNand();
  cfg.flash = pc.kind;
  cfg.norBytes = 4u << 20;
  cfg.badBlocks.clear();
  Start(cfg);
  PowerOn();
  // The seed goes up once per step, so after the increment seed - 11 is the step's index from 0.
  uint8_t seed = 10;
  for (const Step& s : pc.steps) {
    const Bytes data = Pattern(s.length, seed++);
    ASSERT_EQ(client_->Write(s.op, s.address, s.indicator, data).status, 0);
    // The board's record of the last exchange says where the chunk was placed.
    const boardsim::Exchange ex = board_->exchanges().back();
    EXPECT_EQ(ex.placedAt, s.expectAt) << "chunk " << int(seed - 11);
    // 0xF9 chunks go to DDR, all the others to the flash.
    if (s.op == 0xF9) {
      EXPECT_EQ(board_->Ddr(uint32_t(s.expectAt), uint32_t(s.length)), data);
    } else {
      EXPECT_EQ(board_->Flash(s.expectAt, s.length), data) << "chunk " << int(seed - 11);
    }
  }
  for (auto [from, length] : pc.erased) {
    EXPECT_EQ(board_->Flash(from, length), Bytes(length, 0xFF)) << "at " << from;
  }
}

// 0x8000 = 32768 bytes, also 64 eMMC sectors.
constexpr uint64_t kU = 0x8000;  // a transfer unit of 32 KiB (16 NAND pages)

// Indicator 1 opens a run at its address, 0 continues at the run's cursor, and 3 ends it. In
// emmc_first_middle_last the first chunk lands at sector 8 (byte 4096), the middle one at 4096 +
// 32768 and the 100-byte last one at 4096 + 65536; the 412 bytes after it, filling its 512-byte
// sector, stay erased. In nor_by_byte the address counts bytes, so the last chunk continues at
// 1001 + 4096 = 5097. Each test takes its case's name.
INSTANTIATE_TEST_SUITE_P(
    Runs, PlacementTest,
    ::testing::Values(
        PlacementCase{"emmc_first_middle_last",
                      boardsim::FlashKind::Emmc,
                      {{0xF4, 1, 8, kU, 8 * 512}, {0xF4, 0, 8, kU, 8 * 512 + kU}, {0xF4, 3, 8, 100, 8 * 512 + 2 * kU}},
                      {{0, 8 * 512}, {8 * 512 + 2 * kU + 100, 412}}},
        PlacementCase{"nor_by_byte",
                      boardsim::FlashKind::Nor,
                      {{0xF4, 1, 1001, 4096, 1001}, {0xF4, 3, 1001, 10, 5097}},
                      {{0, 1001}, {5107, 100}}},
        PlacementCase{"lone_last_chunks_at_their_address",
                      boardsim::FlashKind::Emmc,
                      {{0xF4, 3, 0, 512, 0}, {0xF4, 3, 0, 512, 0}, {0xF4, 3, 40, 600, 40 * 512}},
                      {}},
        PlacementCase{"last_chunk_elsewhere_is_a_run_of_its_own",
                      boardsim::FlashKind::Emmc,
                      {{0xF4, 1, 0, kU, 0}, {0xF4, 3, 1000, 512, 1000 * 512}, {0xF4, 3, 0, 512, kU}},
                      {}},
        PlacementCase{"middle_chunk_without_a_run_opens_one",
                      boardsim::FlashKind::Emmc,
                      {{0xF4, 0, 4, 512, 4 * 512}, {0xF4, 3, 4, 512, 5 * 512}},
                      {}},
        PlacementCase{"ddr_ranges_continue_at_the_cursor",
                      boardsim::FlashKind::Emmc,
                      {{0xF9, 1, kHwAddress, 0x20000, kHwAddress},
                       {0xF9, 0, kHwAddress + 0x20000, 0x20000, kHwAddress + 0x20000},
                       {0xF9, 3, kHwAddress + 0x40000, 0x100, kHwAddress + 0x40000}},
                      {}},
        // A NAND chunk cut short at its blank tail pages ends its run: the cut pages stay
        // erased, and the station sends the next chunk as a new run at its own page.
        PlacementCase{"nand_cut_chunk_then_a_new_run",
                      boardsim::FlashKind::Nand,
                      {{0xF4, 1, 64, kU, 64 * 2048},
                       {0xF4, 3, 64, 4 * 2048, 64 * 2048 + kU},
                       {0xF4, 1, 96, kU, 96 * 2048},
                       {0xF4, 3, 96, 2048, 96 * 2048 + kU}},
                      {{64 * 2048 + kU + 4 * 2048, kU - 4 * 2048}, {96 * 2048 + kU + 2048, kU - 2048}}},
        // A board does not guess: a middle chunk after the run was closed starts over at its
        // address (a station that relied on resuming would overwrite its own data).
        PlacementCase{"middle_chunk_after_a_closed_run_goes_to_its_address",
                      boardsim::FlashKind::Nand,
                      {{0xF4, 1, 64, kU, 64 * 2048},
                       {0xF4, 3, 64, 2048, 64 * 2048 + kU},
                       {0xF4, 0, 64, kU, 64 * 2048}},
                      {{64 * 2048 + kU + 2048, kU - 2048}}},
        PlacementCase{"nand_new_write_after_cut_chunk_opens_its_own_run",
                      boardsim::FlashKind::Nand,
                      {{0xF4, 1, 64, kU, 64 * 2048},
                       {0xF4, 3, 64, 2048, 64 * 2048 + kU},
                       {0xF4, 1, 64, 2048, 64 * 2048}},
                      {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BoardSimTest, RepeatedChunkGoesWhereTheAskedChunkWent) {
  Start(SmallEmmc());
  PowerOn();
  // repeatChunk counts data chunks from now, so 1 makes the board ask again for the second chunk,
  // b.
  SetFaults([](boardsim::Faults& f) { f.repeatChunk = 1; });  // the second data chunk from now
  const Bytes a = Pattern(kU, 1), b = Pattern(kU, 2), c = Pattern(700, 3);
  EXPECT_EQ(client_->Write(0xF4, 0, 1, a).flagByte, 0);
  const Csw asked = client_->Write(0xF4, 0, 0, b);
  EXPECT_EQ(asked.status, 0);
  // The asked chunk is answered with status 0, but the top three bits of the flag byte read 0x40
  // and nothing is stored at kU.
  EXPECT_EQ(asked.flagByte & 0xE0, 0x40);
  EXPECT_EQ(board_->Flash(kU, kU), Bytes(kU, 0xFF)) << "a chunk asked for again is not taken";
  // The repeat comes with indicator 2 and lands at kU, the cursor the asked chunk would have used.
  // Its flag byte is clear because the board asks only once.
  const Csw again = client_->Write(0xF4, 0, 2, b);
  EXPECT_EQ(again.flagByte, 0) << "asked once";
  EXPECT_EQ(client_->Write(0xF4, 0, 3, c).status, 0);
  // a, b and c lie back to back from byte 0: 32768 + 32768 + 700 bytes.
  Bytes expect = a;
  expect.insert(expect.end(), b.begin(), b.end());
  expect.insert(expect.end(), c.begin(), c.end());
  EXPECT_EQ(board_->Flash(0, expect.size()), expect);
}

// A chunk cut short ends its run with 3, on the first try and on the repeat alike: the repeat
// goes where the asked chunk went (the run's cursor), not to the run's address.
TEST_F(BoardSimTest, RepeatedShortChunkGoesWhereTheAskedChunkWent) {
  auto cfg = SmallNand();
  cfg.requireDdrEnable = false;
  Start(cfg);
  SetFaults([](boardsim::Faults& f) { f.repeatChunk = 1; });
  const Bytes a = Pattern(kU, 1), b = Pattern(4 * 2048, 2), c = Pattern(kU, 3);
  EXPECT_EQ(client_->Write(0xF4, 64, 1, a).flagByte, 0);
  // The last chunk, 4 pages long, is asked for again; the repeat keeps indicator 3 rather than 2.
  EXPECT_EQ(client_->Write(0xF4, 64, 3, b).flagByte & 0xE0, 0x40);
  const Csw again = client_->Write(0xF4, 64, 3, b);
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.flagByte, 0);
  // The repeat lands at the run's cursor, page 64 plus 16 pages, not at page 64.
  EXPECT_EQ(board_->exchanges().back().placedAt, 64 * 2048 + kU);
  EXPECT_EQ(client_->Write(0xF4, 96, 3, c).status, 0) << "the run was closed: a new one at its own page";
  EXPECT_EQ(board_->Flash(64 * 2048, kU), a);
  EXPECT_EQ(board_->Flash(64 * 2048 + kU, b.size()), b);
  // The unit's remaining 32768 - 8192 = 24576 bytes after b stay erased.
  EXPECT_EQ(board_->Flash(64 * 2048 + kU + b.size(), kU - b.size()), Bytes(kU - b.size(), 0xFF));
  EXPECT_EQ(board_->Flash(96 * 2048, kU), c);
}

// The board knows what it asked for: a 2 it did not ask for, or a repeat that is not the chunk
// it asked for, is refused and nothing is written.
TEST_F(BoardSimTest, RefusesARepeatItDidNotAskFor) {
  struct Case {
    const char* name;
    bool asked;
    uint8_t indicator;
    uint32_t address;
    size_t length;
  };
  // One case has no request at all; the others differ from the asked chunk in address, length, or
  // address with indicator 3. Every one gets status 1.
  const Case cases[] = {
      {"a 2 without a request", false, 2, 8, kU},
      {"a repeat at another address", true, 2, 9, kU},
      {"a repeat of another length", true, 2, 8, kU - 512},
      {"a repeat cut short at another address", true, 3, 9, kU},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts a fresh board, so no fault or run carries over.
    Start(SmallEmmc());
    PowerOn();
    // repeatChunk 0 makes the board ask again for the very next chunk, the first one.
    if (c.asked) SetFaults([](boardsim::Faults& f) { f.repeatChunk = 0; });
    const Bytes first = Pattern(kU, 1);
    EXPECT_EQ(client_->Write(0xF4, 8, 1, first).status, 0);
    EXPECT_EQ(client_->Write(0xF4, c.address, c.indicator, Pattern(c.length, 2)).status, 1);
    // The first chunk is where it went (or, asked for again, not written at all).
    EXPECT_EQ(board_->Flash(8 * 512, kU), c.asked ? Bytes(kU, 0xFF) : first);
    // Nothing from the refused chunk reaches the two units after the first.
    EXPECT_EQ(board_->Flash(8 * 512 + kU, 2 * kU), Bytes(2 * kU, 0xFF));
  }
}

TEST_F(BoardSimTest, SpecialPageTakesTheFlashWriteSubCodeToo) {
  auto cfg = SmallNand();
  cfg.requireDdrEnable = false;
  Start(cfg);
  const Bytes head = Pattern(2048, 4);
  // 0xF3 takes the flash write's sub-code 1 as well as its own 4, but 5 is refused and page 128
  // stays erased.
  EXPECT_EQ(client_->Write(0xF3, 64, 3, head, [](Cbw& w) { w.subCode = 1; }).status, 0);
  EXPECT_EQ(board_->Flash(64 * 2048, 2048), head);
  EXPECT_EQ(client_->Write(0xF3, 128, 3, head, [](Cbw& w) { w.subCode = 5; }).status, 1);
  EXPECT_EQ(board_->Flash(128 * 2048, 2048), Bytes(2048, 0xFF));
}

TEST_F(BoardSimTest, BadBlockAnswersStatusThreeWithTheBadPage) {
  Start(SmallNand());
  PowerOn();
  // Three blocks from block 4 on; block 5 (pages 320..383) is bad.
  const Bytes data = Pattern(3 * 64 * 2048, 5);
  const Csw s = client_->Write(0xF4, 4 * 64, 3, data);
  // Status 3 reports the bad block, and value holds its first page written, 320.
  EXPECT_EQ(s.status, 3);
  EXPECT_EQ(s.value, 320u);
  EXPECT_EQ(board_->Flash(4 * 64 * 2048, 64 * 2048), Bytes(data.begin(), data.begin() + 64 * 2048));
  EXPECT_EQ(board_->Flash(5 * 64 * 2048, 64 * 2048), Bytes(64 * 2048, 0xFF));
  // Block 6 gets the data's third block: the bad block's part is skipped, and nothing is shifted
  // into block 6.
  EXPECT_EQ(board_->Flash(6 * 64 * 2048, 64 * 2048), Bytes(data.begin() + 2 * 64 * 2048, data.end()));

  // The first bad page is the first page of the write inside the block; the block stays bad.
  const Csw again = client_->Write(0xF4, 5 * 64 + 10, 3, Pattern(2048, 1));
  EXPECT_EQ(again.status, 3);
  EXPECT_EQ(again.value, 330u);
  EXPECT_TRUE(board_->isBad(5));
  EXPECT_EQ(board_->Flash(330 * 2048, 2048), Bytes(2048, 0xFF));
  // A write next to it is fine.
  EXPECT_EQ(client_->Write(0xF4, 6 * 64, 3, Pattern(2048, 1)).status, 0);
}

// A head page (0xF3) lands at its page and, as many times as its extra value says, at the same
// page of each following block; the copy that would fall into the bad block 5 is left out.
TEST_F(BoardSimTest, HeadPageIsCopiedIntoTheBlocksLeft) {
  Start(SmallNand());
  PowerOn();
  const Bytes head = Pattern(2048, 9);
  // extra = 3 asks for copies. The page is 2·64 + 3 = 131, and the status value gives it back.
  const Csw s = client_->Write(0xF3, 2 * 64 + 3, 3, head, [](Cbw& w) { w.extra = 3; });
  ASSERT_EQ(s.status, 0);
  EXPECT_EQ(s.value, 2u * 64 + 3);
  // The copies sit at page 3 of blocks 2, 3 and 4; blocks 5 and 6 stay erased at that page.
  for (uint64_t block : {2, 3, 4}) EXPECT_EQ(board_->Flash((block * 64 + 3) * 2048, 2048), head) << block;
  EXPECT_EQ(board_->Flash((5 * 64 + 3) * 2048, 2048), Bytes(2048, 0xFF)) << "bad block";
  EXPECT_EQ(board_->Flash((6 * 64 + 3) * 2048, 2048), Bytes(2048, 0xFF)) << "only three blocks on";
}

TEST_F(BoardSimTest, KeyCommandsReturnTheKeyUnderTheDefaultKey) {
  auto cfg = SmallEmmc();
  // Key bytes 0xA0..0xAF.
  for (int i = 0; i < 16; ++i) cfg.key[i] = uint8_t(0xA0 + i);
  Start(cfg);
  for (uint8_t op : {uint8_t(0xF1), uint8_t(0xFB)}) {
    SCOPED_TRACE(int(op));
    const Csw s = client_->Command(op);
    EXPECT_EQ(s.status, 0);
    uint8_t plain[16];
    // The test expects decrypting with a null key argument, which its name calls the default key,
    // to give the board's key back.
    station::Aes128EcbDecrypt(s.key.data(), nullptr, plain);
    EXPECT_EQ(Bytes(plain, plain + 16), Bytes(cfg.key.begin(), cfg.key.end()));
    EXPECT_NE(s.key, Bytes(cfg.key.begin(), cfg.key.end())) << "sent encrypted";
  }
  // Other answers carry no key.
  EXPECT_EQ(client_->Command(0xF2).key, Bytes(16, 0));
}

TEST_F(BoardSimTest, ReadsByPageSectorAndByte) {
  struct Case {
    const char* name;
    boardsim::FlashKind kind;
    uint32_t address;
    uint64_t offset;
  };
  // The address unit depends on the kind: page 70 is byte 143360 on NAND, sector 70 is byte 35840
  // on eMMC, and NOR takes 70 as the byte offset.
  const Case cases[] = {
      {"nand page", boardsim::FlashKind::Nand, 70, 70 * 2048},
      {"emmc sector", boardsim::FlashKind::Emmc, 70, 70 * 512},
      {"nor byte", boardsim::FlashKind::Nor, 70, 70},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = SmallNand();
    cfg.flash = c.kind;
    // Both sizes are set so whichever kind the case picks has 4 MiB.
    cfg.emmcBytes = cfg.norBytes = 4u << 20;
    Start(cfg);
    const Bytes content = Pattern(10000, 4);
    // Writes the flash directly, without going through the node.
    board_->WriteFlash(c.offset, content);
    auto [data, s] = client_->Read(0xF6, c.address, 6000);
    EXPECT_EQ(s.status, 0);
    EXPECT_EQ(data, Bytes(content.begin(), content.begin() + 6000));
    // Past what was written the flash reads erased.
    auto [tail, s2] = client_->Read(0xF6, c.address + (c.kind == boardsim::FlashKind::Nor ? 20000 : 20), 512);
    EXPECT_EQ(s2.status, 0);
    EXPECT_EQ(tail, Bytes(512, 0xFF));
  }
}

TEST_F(BoardSimTest, NorReadsAtTheSameAddressGoOnWhereTheLastStopped) {
  auto cfg = SmallEmmc();
  cfg.flash = boardsim::FlashKind::Nor;
  cfg.norBytes = 1u << 20;
  Start(cfg);
  const Bytes content = Pattern(3 * 4096, 8);
  board_->WriteFlash(0x1000, content);
  Bytes got;
  for (int i = 0; i < 3; ++i) {
    // Three reads at one address return the three 4 KiB pieces in turn.
    auto [data, s] = client_->Read(0xF6, 0x1000, 4096);
    EXPECT_EQ(s.status, 0);
    got.insert(got.end(), data.begin(), data.end());
  }
  EXPECT_EQ(got, content);
  // Anything else between starts over at the address.
  EXPECT_EQ(client_->Command(0xF2).status, 0);
  auto [first, s] = client_->Read(0xF6, 0x1000, 16);
  EXPECT_EQ(first, Bytes(content.begin(), content.begin() + 16));
}

TEST_F(BoardSimTest, RefusedReadSendsOnlyTheStatus) {
  Start(SmallEmmc());
  Cbw w;
  w.opcode = 0xF6;
  w.flags = 0x80;
  // Sector 8191 is the last; a 1024-byte read would also need sector 8192.
  w.address = (4u << 20) / 512 - 1;  // the last sector, and one more
  w.transferLength = 1024;
  ASSERT_TRUE(client_->Send(w.Frame()));
  auto s = client_->ReadCsw();
  // Only the status comes, so the first frame read is 50 bytes long.
  ASSERT_TRUE(s) << "the next frame is the status wrapper";
  EXPECT_EQ(s->status, 1);
  // A spare read on a board without a NAND is refused too.
  w.opcode = 0xFC;
  w.address = 0;
  w.transferLength = 16;
  ASSERT_TRUE(client_->Send(w.Frame()));
  s = client_->ReadCsw();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->status, 1);
}

TEST_F(BoardSimTest, SpareReadsCountTimesFourBytes) {
  Start(SmallNand());
  board_->WriteSpare(7, Pattern(64, 2));
  // A spare read's length counts 4 bytes per unit: 16 · 4 = 64 bytes from page 7, all that
  // WriteSpare stored.
  auto [data, s] = client_->Read(0xFC, 7, 16 * 4);
  EXPECT_EQ(s.status, 0);
  EXPECT_EQ(data, Pattern(64, 2));
  // The bad block's first page carries the factory mark.
  auto [mark, s2] = client_->Read(0xFC, 5 * 64, 4);
  EXPECT_EQ(s2.status, 0);
  EXPECT_EQ(mark, (Bytes{0x00, 0xFF, 0xFF, 0xFF}));
}

TEST_F(BoardSimTest, BusyAnswersComeBeforeTheFinalStatus) {
  Start(SmallEmmc());
  // busyReads 3 sends three busy answers (status 2) before the final status, for this exchange
  // only.
  SetFaults([](boardsim::Faults& f) { f.busyReads = 3; });
  ASSERT_TRUE(client_->SendCommand(0xF2));
  for (int i = 0; i < 3; ++i) {
    auto s = client_->ReadCsw();
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->valid());
    EXPECT_EQ(s->status, 2);
  }
  auto s = client_->ReadCsw();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->status, 0);
  EXPECT_EQ(client_->Command(0xF2).status, 0) << "busy was for one exchange";
}

TEST_F(BoardSimTest, BusyForAClockTime) {
  Start(SmallEmmc());
  // busyForMs keeps the board busy for that span on the plat clock, answering busy at its pace
  // until then.
  SetFaults([](boardsim::Faults& f) { f.busyForMs = 30000; });
  const int64_t before = plat::clock().NowMs();
  ASSERT_TRUE(client_->SendCommand(0xF2));
  int busy = 0;
  std::optional<Csw> s = client_->ReadCsw();
  // Counts busy answers and stops at the first non-busy reply or at no reply.
  for (; s && s->status == 2; s = client_->ReadCsw()) ++busy;
  ASSERT_TRUE(s);
  EXPECT_EQ(s->status, 0);
  EXPECT_GT(busy, 0);
  // At most one busy answer per kBusyPaceMs over the 30000 ms.
  EXPECT_LE(busy, 30000 / boardsim::kBusyPaceMs);
  EXPECT_GE(plat::clock().NowMs() - before, 30000) << "busy until the clock time passed";
}

TEST_F(BoardSimTest, WrongWrappersPrecedeTheValidOne) {
  Start(SmallEmmc());
  SetFaults([](boardsim::Faults& f) {
    // The wrong wrappers all come before the valid one. A wrapper wrong in both fields would count
    // in both tallies.
    f.wrongTagCount = 2;
    f.wrongSignatureCount = 1;
  });
  ASSERT_TRUE(client_->SendCommand(0xF2));
  int tagWrong = 0, signatureWrong = 0;
  std::optional<Csw> s = client_->ReadCsw();
  for (; s && !s->valid(); s = client_->ReadCsw()) {
    if (s->tag != 0x12345678) ++tagWrong;
    if (s->signature != 0x53425355) ++signatureWrong;
  }
  ASSERT_TRUE(s);
  EXPECT_EQ(tagWrong, 2);
  EXPECT_EQ(signatureWrong, 1);
  EXPECT_EQ(s->status, 0);
}

TEST_F(BoardSimTest, DroppedAndLateStatusWrappers) {
  Start(SmallEmmc());
  // The next exchange is recorded but never answered.
  SetFaults([](boardsim::Faults& f) { f.dropStatusCount = 1; });
  ASSERT_TRUE(client_->SendCommand(0xF2));
  Bytes frame;
  // Nothing arrives within 200 ms, and the board's record shows the exchange unanswered.
  EXPECT_EQ(client_->Next(frame, 200), plat::FrameResult::Timeout) << "no status for that exchange";
  EXPECT_FALSE(board_->exchanges().back().answered);

  SetFaults([](boardsim::Faults& f) { f.lateStatusMs = 400; });
  ASSERT_TRUE(client_->SendCommand(0xF2));
  // With lateStatusMs 400 nothing is there after 20 ms, but the 5 s read receives the status.
  EXPECT_EQ(client_->Next(frame, 20), plat::FrameResult::Timeout) << "not yet";
  auto s = client_->ReadCsw(5000);
  ASSERT_TRUE(s) << "a later read takes it";
  EXPECT_EQ(s->status, 0);
}

TEST_F(BoardSimTest, FailedStatusAndCorruptedWrite) {
  Start(SmallEmmc());
  PowerOn();
  const Bytes data = Pattern(4096, 6);
  SetFaults([](boardsim::Faults& f) {
    // Exchange indices count from now: the next exchange gets a failed status, and the one after
    // has its data corrupted.
    f.failStatusExchange = 0;
    f.corruptWriteExchange = 1;
  });
  EXPECT_EQ(client_->Write(0xF4, 0, 3, data).status, 1);
  // A failed write stores nothing: the first 4096 bytes stay erased.
  EXPECT_EQ(board_->Flash(0, data.size()), Bytes(data.size(), 0xFF)) << "a failed write stores nothing";
  EXPECT_EQ(client_->Write(0xF4, 0, 3, data).status, 0);
  const Bytes held = board_->Flash(0, data.size());
  int differ = 0;
  // Counts bytes that differ from what was sent; exactly one must.
  for (size_t i = 0; i < data.size(); ++i) differ += held[i] != data[i];
  EXPECT_EQ(differ, 1) << "one byte changed on its way into the flash";
  // The corruption happens once, so the third write is stored intact.
  EXPECT_EQ(client_->Write(0xF4, 0, 3, data).status, 0);
  EXPECT_EQ(board_->Flash(0, data.size()), data) << "once";
}

TEST_F(BoardSimTest, VanishesInTheMiddleOfATransfer) {
  Start(SmallEmmc());
  PowerOn();
  // After one more exchange the board goes away mid-transfer.
  SetFaults([](boardsim::Faults& f) { f.vanishAfterExchanges = 1; });
  EXPECT_EQ(client_->Write(0xF4, 0, 1, Pattern(kU, 1)).status, 0);
  Cbw w;
  w.opcode = 0xF4;
  w.subCode = 1;
  w.indicator = 0;
  w.transferLength = uint32_t(kU);
  w.crc = Crc(Pattern(kU, 2));
  // Results are not checked, since the stream may already be closed while the data frame goes out.
  client_->Send(w.Frame());
  client_->Send(Pattern(kU, 2));  // may already fail
  Bytes frame;
  // The client sees the stream closed instead of a status.
  EXPECT_EQ(client_->Next(frame, 5000), plat::FrameResult::Closed);
  EXPECT_FALSE(board_->plugged());
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_FALSE(board_->exchanges().back().answered);
  // A connection attempt fails once the node is removed.
  Client late(path_);
  EXPECT_FALSE(late.connected());

  // Plugged in again it is a board that has just powered up, with its flash kept.
  ASSERT_EQ(board_->Plug(folder(), "board-a"), path_);
  Client again(path_);
  ASSERT_TRUE(again.connected());
  EXPECT_FALSE(board_->ddrEnabled());
  EXPECT_EQ(again.Write(0xF4, 100, 3, Pattern(512, 1)).status, 1);
  EXPECT_EQ(board_->Flash(0, kU), Pattern(kU, 1));
}

TEST_F(BoardSimTest, PublishesItsNodeAndServesOneConnectionAtATime) {
  Start(SmallEmmc());
  // The node is a socket, and the folder holds no names starting with a dot.
  EXPECT_TRUE(fs::is_socket(path_));
  for (const auto& e : fs::directory_iterator(folder())) {
    EXPECT_NE(e.path().filename().string()[0], '.') << "no hidden name left";
  }
  // A second connection waits until the first one is closed: its command is not answered
  // while the first connection is served.
  Client second(path_);
  // The second connection is made, but the board serves only the first.
  ASSERT_TRUE(second.connected());
  ASSERT_TRUE(second.SendCommand(0xF2));
  EXPECT_EQ(client_->Command(0xF2).status, 0);
  // No reply for the second connection while the first is open.
  EXPECT_FALSE(second.HasData());
  client_->Close();
  Bytes frame;
  // Once the first connection closes, the second one's waiting command is answered.
  auto s = second.ReadCsw();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->status, 0);

  // Unplugging removes the node and closes the connection still served.
  board_->Unplug();
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_EQ(second.Next(frame, 5000), plat::FrameResult::Closed) << "the connection goes with the node";
}

TEST_F(BoardSimTest, RecordsWhatTheStationSent) {
  Start(SmallNand());
  PowerOn();
  // Clears PowerOn's records, so only this write remains.
  board_->clearExchanges();
  const Bytes data = Pattern(4096, 1);
  client_->Write(0xF4, 192, 1, data, [](Cbw& w) {
    // 0x20 | 0x40 = 0x60 in byte 13's upper nibble, alongside indicator 1; the board records them
    // as routingA 2 and routingB 1.
    w.routing = (2 << 4) | (1 << 6);
    w.partMarker = 0x179;
    w.ecc = 0x0C;
    w.flashType = 0;
    w.pageSize = 2048;
    w.blockSizeK = 128;
    w.flashSizeM = 8;
    w.extra = 77;
  });
  const auto ex = board_->exchanges();
  ASSERT_EQ(ex.size(), 1u);
  const auto& e = ex[0];
  EXPECT_EQ(e.opcode, 0xF4);
  EXPECT_EQ(e.subCode, 1);
  EXPECT_EQ(e.indicator, 1);
  EXPECT_EQ(e.routingA, 2);
  EXPECT_EQ(e.routingB, 1);
  EXPECT_EQ(e.address, 192u);
  EXPECT_EQ(e.transferLength, 4096u);
  EXPECT_EQ(e.payloadCrc, Crc(data));
  EXPECT_EQ(e.partMarker, 0x179);
  EXPECT_EQ(e.eccCode, 0x0C);
  EXPECT_EQ(e.pageSize, 2048);
  EXPECT_EQ(e.blockSizeK, 128u);
  EXPECT_EQ(e.flashSizeM, 8u);
  EXPECT_EQ(e.extra, 77u);
  EXPECT_EQ(e.status, 0);
  // Page 192 · 2048 = 393216.
  EXPECT_EQ(e.placedAt, 192u * 2048);
}

TEST_F(BoardSimTest, SavesFlashAndDdr) {
  Start(SmallEmmc());
  PowerOn();
  const Bytes data = Pattern(1000, 2);
  ASSERT_EQ(client_->Write(0xF4, 3, 3, data).status, 0);
  const fs::path flashFile = dir_ / "flash.bin", ddrFile = dir_ / "ddr.bin";
  ASSERT_TRUE(board_->SaveFlash(flashFile.string()));
  ASSERT_TRUE(board_->SaveDdr(ddrFile.string()));
  const std::string f = testenv::ReadFile(flashFile);
  // The image is the whole 4 MiB: erased 0xFF everywhere except the 1000 bytes at sector 3, byte
  // 1536.
  ASSERT_EQ(f.size(), 4u << 20);
  std::string expect(4u << 20, '\xFF');
  std::memcpy(expect.data() + 3 * 512, data.data(), data.size());
  // EXPECT_TRUE keeps a failure from printing both 4 MiB strings.
  EXPECT_TRUE(f == expect);
  const std::string d = testenv::ReadFile(ddrFile);
  ASSERT_EQ(d.size(), board_->config().ddrBytes);
  EXPECT_EQ(Bytes(d.begin() + kHwAddress, d.begin() + kHwAddress + 300), Pattern(300, 1));
  // The DDR byte just before the hardware setting reads 0, not the flash's erased 0xFF.
  EXPECT_EQ(d[kHwAddress - 1], 0);
}

TEST_F(BoardSimTest, LargeEmmcCostsMemoryOnlyWhereWritten) {
  auto cfg = SmallEmmc();
  cfg.emmcBytes = 8ull << 30;
  Start(cfg);
  PowerOn();
  // 8 GiB / 512 - 1 = 16777215, which fits in the uint32_t address.
  const uint32_t lastSector = uint32_t((8ull << 30) / 512 - 1);
  ASSERT_EQ(client_->Write(0xF4, lastSector, 3, Pattern(512, 3)).status, 0);
  EXPECT_EQ(board_->Flash((8ull << 30) - 512, 512), Pattern(512, 3));
  // Two sectors from the last one run past the end and are refused.
  EXPECT_EQ(client_->Write(0xF4, lastSector, 3, Pattern(1024, 3)).status, 1) << "past the end";
}

// ---------------------------------------------------------------------------------------------
// The program.

class Program {
 public:
  // Spawns the board program with one pipe as its stdin and another as its stdout, so the test can
  // send it command lines and read its replies.
  Program(const std::string& root, std::vector<std::string> args) {
    int in[2], out[2];
    EXPECT_EQ(pipe(in), 0);
    EXPECT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    // The child closes the parent's pipe ends. It holds no write end of its own stdin pipe, so it
    // sees end of input once the parent closes `in_`.
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    // The binary's path is built from STATION_BINARY_DIR.
    const std::string exe = std::string(STATION_BINARY_DIR) + "/tools/boardsim/boardsim";
    std::vector<std::string> all = {exe};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The strings in `all` outlive the spawn, so the char pointers stay valid.
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    // USB_DEVICE_ROOT is set to `root`, and any inherited value is dropped, so the child has only
    // this one.
    std::vector<std::string> env = {"USB_DEVICE_ROOT=" + root};
    for (char** e = environ; *e; ++e) {
      if (std::strncmp(*e, "USB_DEVICE_ROOT=", 16) != 0) env.push_back(*e);
    }
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv.data(), envp.data()), 0) << exe;
    posix_spawn_file_actions_destroy(&fa);
    // The parent closes the child's ends, so reading from `out_` sees end of file when the child
    // exits.
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    // Wrapped as a FILE so Line can read whole lines with fgets.
    out_ = fdopen(out[0], "r");
  }
  ~Program() {
    // Closing stdin first lets the child see end of input. A child not yet waited for is killed
    // and reaped, so no process is left behind.
    if (in_ >= 0) close(in_);
    if (pid_ > 0 && !waited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_) fclose(out_);
  }
  void Say(const std::string& line) {
    const std::string l = line + "\n";
    EXPECT_EQ(write(in_, l.data(), l.size()), ssize_t(l.size()));
  }
  std::string Line() {
    char buf[1024];
    // End of file gives "<eof>"; a reply longer than 1023 characters comes back in pieces.
    if (!fgets(buf, sizeof buf, out_)) return "<eof>";
    std::string s(buf);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  // Reads lines until one starts with `prefix`.
  std::string Until(const std::string& prefix) {
    for (;;) {
      std::string l = Line();
      // rfind(prefix, 0) == 0 means "starts with". "<eof>" ends the loop too, so the caller's
      // comparison fails rather than reading on.
      if (l == "<eof>" || l.rfind(prefix, 0) == 0) return l;
    }
  }
  int Wait() {
    int st = 0;
    waitpid(pid_, &st, 0);
    waited_ = true;
    // Exit code of a normal exit, -1 when the child ended by a signal.
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  FILE* out_ = nullptr;
  bool waited_ = false;
};

TEST(BoardSimProgram, PlugsUnplugsSavesAndLeavesNoNodes) {
  testenv::ScratchDir dir;
  const std::string root = (dir / "usb").string();
  const fs::path folder = fs::path(root) / "{7b56a5d6-cd10-4410-9f59-9a5e71269882}";
  struct Case {
    const char* name;
    bool bySignal;
  };
  // The program must leave the same way after "quit" as after SIGTERM: "bye", exit code 0, nodes
  // removed and every flash saved.
  for (const Case c : {Case{"quit", false}, Case{"SIGTERM", true}}) {
    SCOPED_TRACE(c.name);
    const fs::path saveDir = dir / (std::string("images-") + c.name);
    // Two eMMC boards of 2 MiB each, saved to `saveDir` on leaving.
    Program p(root, {"--boards", "2", "--flash", "emmc", "--emmc-mib", "2", "--save-dir", saveDir.string()});
    ASSERT_EQ(p.Until("ready"), "ready");
    // Nodes are named simboard-N inside the folder under the root.
    const fs::path node0 = folder / "simboard-0", node1 = folder / "simboard-1";
    EXPECT_TRUE(fs::is_socket(node0));
    EXPECT_TRUE(fs::is_socket(node1));
    {
      // The client is scoped so its connection closes before the next steps.
      Client board(node1.string());
      ASSERT_TRUE(board.connected());
      EXPECT_EQ(board.Command(0xF2).status, 0) << "a board answers through its node";
    }

    p.Say("unplug 0");
    // Until skips other output; the reply repeats the command, and for plug it adds the node's
    // path.
    EXPECT_EQ(p.Until("ok"), "ok unplug 0");
    EXPECT_FALSE(fs::exists(node0));
    EXPECT_TRUE(fs::exists(node1));
    p.Say("plug 0");
    EXPECT_EQ(p.Until("ok"), "ok plug 0 " + node0.string());
    EXPECT_TRUE(fs::is_socket(node0));

    const fs::path saved = dir / (std::string("saved-") + c.name);
    p.Say("save 1 " + saved.string());
    EXPECT_EQ(p.Until("ok"), "ok save 1 " + saved.string());
    // A saved flash is the board's whole 2 MiB.
    EXPECT_EQ(fs::file_size(saved), 2u << 20);
    p.Say("save 7 x");
    // Board 7 does not exist, so the reply is an error line.
    EXPECT_EQ(p.Until("error"), "error save 7 x");

    if (c.bySignal) {
      kill(p.pid(), SIGTERM);
    } else {
      p.Say("quit");
    }
    EXPECT_EQ(p.Until("bye"), "bye");
    EXPECT_EQ(p.Wait(), 0);
    EXPECT_FALSE(fs::exists(node0));
    EXPECT_FALSE(fs::exists(node1));
    // Leaving, it saved every board's flash.
    EXPECT_EQ(fs::file_size(saveDir / "board0.flash"), 2u << 20);
    EXPECT_EQ(fs::file_size(saveDir / "board1.flash"), 2u << 20);
  }
}

// Every board of the program has a key of its own (from --keys, else derived from --key), and
// a board can start with a flash picture loaded, as a board that was programmed before.
TEST(BoardSimProgram, OwnKeysAndLoadedFlash) {
  testenv::ScratchDir dir;
  const std::string root = (dir / "usb").string();
  const fs::path folder = fs::path(root) / "{7b56a5d6-cd10-4410-9f59-9a5e71269882}";
  const std::string base = "00112233445566778899aabbccddeeff";
  // The keys file holds one key, used for board 0.
  testenv::WriteFile(dir / "keys.txt", "0f0e0d0c0b0a09080706050403020100\n");
  const Bytes picture = Pattern(4096, 7);
  fs::create_directories(dir / "load");
  // board2.flash in the load folder becomes board 2's flash at start.
  testenv::WriteFile(dir / "load" / "board2.flash", std::string(picture.begin(), picture.end()));

  Program p(root, {"--boards", "3", "--flash", "emmc", "--emmc-mib", "2", "--key", base, "--keys",
                   (dir / "keys.txt").string(), "--load-dir", (dir / "load").string()});
  ASSERT_EQ(p.Until("ready"), "ready");
  // Each call opens and closes its own connection, since a board serves one at a time.
  auto keyOf = [&](int n) {
    Client board((folder / ("simboard-" + std::to_string(n))).string());
    const Csw c = board.Command(0xF1);
    uint8_t plain[16];
    station::Aes128EcbDecrypt(c.key.data(), nullptr, plain);
    return Bytes(plain, plain + 16);
  };
  auto hex = [](const Bytes& b) {
    std::string s;
    char t[3];
    for (uint8_t v : b) {
      std::snprintf(t, sizeof t, "%02x", v);
      s += t;
    }
    return s;
  };
  EXPECT_EQ(hex(keyOf(0)), "0f0e0d0c0b0a09080706050403020100") << "from the keys file";
  // Boards with no line in the keys file get the base key plus the board number, big-endian across
  // all 16 bytes: ...ddeeff plus 1 is ...ddef00, plus 2 is ...ddef01.
  EXPECT_EQ(hex(keyOf(1)), "00112233445566778899aabbccddef00") << "the base with 1 added";
  EXPECT_EQ(hex(keyOf(2)), "00112233445566778899aabbccddef01");

  {
    // Sector 0 of board 2 holds the loaded picture.
    Client board((folder / "simboard-2").string());
    EXPECT_EQ(board.Read(0xF6, 0, 4096).first, picture) << "loaded from the load folder";
  }
  testenv::WriteFile(dir / "other.flash", std::string(512, 'x'));
  // The load command replaces board 0's flash at its start with the file.
  p.Say("load 0 " + (dir / "other.flash").string());
  EXPECT_EQ(p.Until("ok"), "ok load 0 " + (dir / "other.flash").string());
  {
    Client board((folder / "simboard-0").string());
    EXPECT_EQ(board.Read(0xF6, 0, 512).first, Bytes(512, 'x'));
  }
  p.Say("load 1 " + (dir / "missing").string());
  // A missing file gives an error line that names the path but not the board.
  EXPECT_EQ(p.Until("error"), "error load " + (dir / "missing").string());
  p.Say("quit");
  EXPECT_EQ(p.Until("bye"), "bye");
  EXPECT_EQ(p.Wait(), 0);
}

}  // namespace
