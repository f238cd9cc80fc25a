#include "codec_client.h"

#include <unistd.h>

#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "shared_tables.h"
#include "vuro_platform.h"

namespace codecclient {

namespace {

// The modules loaded through LoadedModule in this process, by codec procedure: the name
// under which their opens are recorded, and how many LoadedModule objects hold each.
std::mutex g_entriesMutex;
std::map<PFNCODECENTRY, std::pair<std::string, int>> g_entries;

}  // namespace

void NoteLoaded(PFNCODECENTRY entry, const std::string& module) {
  std::lock_guard<std::mutex> lock(g_entriesMutex);
  auto& e = g_entries[entry];
  e.first = module;
  e.second += 1;
}

void ForgetLoaded(PFNCODECENTRY entry) {
  std::lock_guard<std::mutex> lock(g_entriesMutex);
  auto it = g_entries.find(entry);
  if (it != g_entries.end() && --it->second.second == 0) g_entries.erase(it);
}

namespace {

// The module whose opens are recorded, or "" when they are not.
std::string RecordedModule(PFNCODECENTRY entry) {
  const std::string module = ModuleOf(entry);
  return SystemWide(module) ? module : "";
}

// What an open leaves in its slot that tells it from others: the picture size. Never 0,
// which the records take for unknown.
ULONG SlotKey(ULONG width, ULONG height) {
  const ULONG key = (width * 0x9E3779B1u) ^ height;
  return key != 0 ? key : 1;
}

// The slots of module's shared table now: in use (bit h - 1 for handle h), and each one's key.
struct Slots {
  ULONG inUse = 0;
  ULONG keys[CODEC_MAX_INSTANCES] = {};
};

template <typename Table, typename Size>
Slots Read(const std::string& module, Size size) {
  Slots s;
  Table table{};
  if (PlatPeekSharedData(module.c_str(), &table, sizeof table) != sizeof table) return s;
  for (ULONG i = 0; i < CODEC_MAX_INSTANCES; ++i) {
    if (table.aInstances[i].ulInUse == 0) continue;
    s.inUse |= 1u << i;
    s.keys[i] = size(table.aInstances[i]);
  }
  return s;
}

Slots SlotsOf(const std::string& module) {
  if (module == "VUROMSVC")
    return Read<CRAMSHARED>(module, [](const CRAMINSTANCE& e) { return SlotKey(e.ulSrcWidth, e.ulSrcHeight); });
  if (module == "VURORLE")
    return Read<RLESHARED>(module, [](const RLEINSTANCE& e) { return SlotKey(e.ulWidth, e.ulHeight); });
  return {};
}

// The key an open with this header leaves in its slot (the RLE8 module keeps rows of an
// even width).
ULONG KeyOf(const std::string& module, const CODECVIDEOHEADER& header) {
  return SlotKey(module == "VURORLE" ? header.cx + (header.cx & 1) : header.cx, header.cy);
}

// Takes the records' lock, and first turns what an opener that died holding it had begun
// into the record of the slot it took.
bool LockOpeners(const std::string& module, char* why, ULONG cb) {
  if (PlatLockOpeners(why, cb) != NO_ERROR) return false;
  const Slots slots = SlotsOf(module);
  PlatSettleOpens(module.c_str(), slots.inUse, slots.keys);
  return true;
}

// Closes the instances of module whose recorded opener is gone. Called with the records'
// lock held, so no open or close of ours runs meanwhile. A close the module cannot make
// (its lock held by a process that does not let go) ends the walk, which would only wait
// as long again for each slot left; *failed is then set.
std::vector<ULONG> ReclaimLocked(PFNCODECENTRY entry, const std::string& module, bool* failed = nullptr) {
  std::vector<ULONG> closed;
  for (ULONG h = 1; h <= CODEC_MAX_INSTANCES; ++h) {
    PLATOPENER opener{};
    if (!PlatQueryOpener(module.c_str(), h, &opener) || opener.fAlive != 0) continue;
    ULONG handle = h;
    const LONG rc = entry(&handle, MMIOM_CODEC_CLOSE, 0, 0);
    if (rc == CODEC_ERR_FAILED) {
      if (failed != nullptr) *failed = true;
      break;
    }
    // 6505: the slot was already free; the record was stale either way.
    if (rc == CODEC_OK || rc == CODEC_ERR_INVALID_HANDLE) PlatClearOpener(module.c_str(), h);
    if (rc == CODEC_OK) closed.push_back(h);
  }
  return closed;
}

}  // namespace

std::string ModuleOf(PFNCODECENTRY entry) {
  std::lock_guard<std::mutex> lock(g_entriesMutex);
  auto it = g_entries.find(entry);
  return it == g_entries.end() ? "" : it->second.first;
}

std::string LockHolder(PFNCODECENTRY entry) {
  const std::string module = ModuleOf(entry);
  HMTX lock = 0;  // the first word of a shared table (contract/shared_tables.h)
  if (!SystemWide(module) || PlatPeekSharedData(module.c_str(), &lock, sizeof lock) != sizeof lock) return "";
  const ULONG pid = PlatSemHolder(lock);
  if (pid == 0) return "";
  char text[160] = {0};
  PlatDescribeProcess(pid, text, sizeof text);
  return text;
}

std::vector<ULONG> ReclaimSlots(PFNCODECENTRY entry, std::string* error) {
  const std::string module = RecordedModule(entry);
  if (module.empty()) return {};
  char why[256] = {0};
  if (!LockOpeners(module, why, sizeof why)) {
    if (error != nullptr) *error = why;
    return {};
  }
  bool failed = false;
  std::vector<ULONG> closed = ReclaimLocked(entry, module, &failed);
  PlatUnlockOpeners();
  if (failed && error != nullptr) {
    const std::string holder = LockHolder(entry);
    *error = "a slot whose opener is gone could not be closed: the module lock is held" +
             (holder.empty() ? std::string() : " by " + holder);
  }
  return closed;
}

LoadedModule::LoadedModule(const std::string& module) {
  char err[1024] = {0};
  APIRET rc = DosLoadModule(err, sizeof err, module.c_str(), &hmod_);
  if (rc != NO_ERROR) {
    error_ = "DosLoadModule " + module + " failed (" + std::to_string(rc) + "): " + err;
    hmod_ = 0;
    return;
  }
  const char* name = EntryNameFor(module);
  PFN pfn = nullptr;
  rc = DosQueryProcAddr(hmod_, 0, name, &pfn);
  if (rc != NO_ERROR) {
    error_ = std::string("DosQueryProcAddr ") + name + " failed (" + std::to_string(rc) + ")";
    return;
  }
  entry_ = reinterpret_cast<PFNCODECENTRY>(pfn);
  NoteLoaded(entry_, module);
}

LoadedModule::~LoadedModule() {
  if (entry_ != nullptr) ForgetLoaded(entry_);
  if (hmod_ != 0) DosFreeModule(hmod_);
}

CODECVIDEOHEADER SourceHeader(ULONG cx, ULONG cy, USHORT bits, const RGB2* palette256) {
  // Static, because the returned header keeps a pointer to it after this function has ended.
  static const RGB2 kZero[256] = {};
  CODECVIDEOHEADER hdr{};
  hdr.ulStructLen = sizeof hdr;
  hdr.cx = cx;
  hdr.cy = cy;
  hdr.cPlanes = 1;
  hdr.cBitCount = bits;
  hdr.genpal.ulNumColors = 256;
  hdr.genpal.prgb2Entries = const_cast<RGB2*>(palette256 != nullptr ? palette256 : kZero);
  return hdr;
}

namespace {

LONG OpenWithHeader(PFNCODECENTRY entry, PULONG ph, const CODECVIDEOHEADER& header) {
  CODECOPEN open{};
  open.ulFlags = CODECOPEN_SRCHDR;
  open.pSrcHdr = const_cast<CODECVIDEOHEADER*>(&header);  // the modules only read it
  return entry(ph, MMIOM_CODEC_OPEN, reinterpret_cast<CODECPARAM>(&open), 0);
}

}  // namespace

LONG OpenInstance(PFNCODECENTRY entry, PULONG ph, ULONG cx, ULONG cy, USHORT bits,
                  const RGB2* palette256) {
  return OpenWithHeader(entry, ph, SourceHeader(cx, cy, bits, palette256));
}

LONG OpenWaiting(PFNCODECENTRY entry, PULONG ph, const CODECVIDEOHEADER& header, uint32_t waitMs,
                 const std::function<bool()>& stop) {
  const std::string module = RecordedModule(entry);
  // One open, recorded under the records' lock so that no reclaim closes it before its
  // record exists; without the lock (a stopped holder) the opens are made unrecorded.
  bool record = !module.empty();
  const auto open = [&] {
    const bool locked = record && LockOpeners(module, nullptr, 0);
    record = locked;
    // Begun before the module gives a slot, so that an opener killed before its record
    // still leaves one (see PlatSettleOpens).
    const auto begin = [&] {
      if (locked)
        PlatBeginOpen(module.c_str(), ~SlotsOf(module).inUse & ((1u << CODEC_MAX_INSTANCES) - 1),
                      KeyOf(module, header));
    };
    begin();
    if (!locked && !module.empty()) PlatNoteUnrecordedOpen();
    LONG rc = OpenWithHeader(entry, ph, header);
    if (rc == CODEC_ERR_NO_SLOT && locked && !ReclaimLocked(entry, module).empty()) {
      begin();  // the slots just given back are free now
      rc = OpenWithHeader(entry, ph, header);
    }
    if (locked) {
      if (rc == CODEC_OK && *ph >= 1 && *ph <= CODEC_MAX_INSTANCES) PlatSetOpener(module.c_str(), *ph);
      else PlatEndOpen(module.c_str());
      PlatUnlockOpeners();
    }
    return rc;
  };
  const auto start = std::chrono::steady_clock::now();
  auto pause = std::chrono::milliseconds(10);
  for (;;) {
    *ph = 0;
    const LONG rc = open();
    if (rc == CODEC_OK && *ph >= 1 && *ph <= CODEC_MAX_INSTANCES) return rc;
    *ph = 0;
    if (rc != CODEC_ERR_NO_SLOT) return rc;
    if (std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(waitMs)) return rc;
    if (stop && stop()) return rc;
    std::this_thread::sleep_for(pause);
    if (pause < std::chrono::milliseconds(200)) pause *= 2;
  }
}

LONG Decompress(PFNCODECENTRY entry, PULONG ph, const void* src, ULONG srcLen, void* dst,
                ULONG dstLen, ULONG flags) {
  // The record is local, so anything the module writes into it is lost; callers who want it use
  // MakeRequest and Send.
  MMDECOMPRESS d = MakeRequest(src, srcLen, dst, dstLen, flags);
  return Send(entry, ph, &d);
}

LONG OpenWithoutHeader(PFNCODECENTRY entry, PULONG ph) {
  // Zeroed flags leave CODECOPEN_SRCHDR clear, which tells the module that pSrcHdr holds no
  // header.
  CODECOPEN open{};
  return entry(ph, MMIOM_CODEC_OPEN, reinterpret_cast<CODECPARAM>(&open), 0);
}

// The record only points at both buffers, so they must stay alive until Send has returned.
MMDECOMPRESS MakeRequest(const void* src, ULONG srcLen, void* dst, ULONG dstLen, ULONG flags) {
  static int runtime;  // only tested for null by the modules
  MMDECOMPRESS d{};
  d.ulStructLen = sizeof d;
  d.ulFlags = flags;
  d.ulSrcBufLen = srcLen;
  d.pSrcBuf = const_cast<void*>(src);
  d.ulDstBufLen = dstLen;
  d.pDstBuf = dst;
  d.pRunTimeInfo = &runtime;
  return d;
}

LONG Send(PFNCODECENTRY entry, PULONG ph, MMDECOMPRESS* req) {
  return entry(ph, MMIOM_CODEC_DECOMPRESS, reinterpret_cast<CODECPARAM>(req), 0);
}

LONG CloseInstance(PFNCODECENTRY entry, PULONG ph) {
  const std::string module = RecordedModule(entry);
  if (module.empty() || ph == nullptr) return entry(ph, MMIOM_CODEC_CLOSE, 0, 0);
  const ULONG handle = *ph;
  const bool locked = PlatLockOpeners(nullptr, 0) == NO_ERROR;
  const auto ours = [&] {
    PLATOPENER opener{};
    return PlatQueryOpener(module.c_str(), handle, &opener) && opener.ulPid == static_cast<ULONG>(getpid());
  };
  if (locked) {
    // The record goes first: a closer killed inside the module's close then leaves a slot
    // with no record (never reclaimed) rather than a dead record on a slot that another,
    // unrecorded opener may take next. A close the module could not make keeps a record
    // of ours (one of another process's is not made again in its name).
    const bool wasOurs = ours();
    PlatClearOpener(module.c_str(), handle);
    const LONG rc = entry(ph, MMIOM_CODEC_CLOSE, 0, 0);
    if (rc == CODEC_ERR_FAILED && wasOurs) PlatSetOpener(module.c_str(), handle);
    PlatUnlockOpeners();
    return rc;
  }
  const LONG rc = entry(ph, MMIOM_CODEC_CLOSE, 0, 0);
  // Without the lock the freed slot may already be another opener's, with its record: only
  // a record of ours goes.
  if (rc == CODEC_OK && ours()) PlatClearOpener(module.c_str(), handle);
  return rc;
}

}  // namespace codecclient
