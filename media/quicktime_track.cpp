// Track choice: the first 'vide' track of 'moov' is played, its sample description and
// tables read; the other tracks are only described.
#include "quicktime_internal.h"

namespace vuro::qt {

bool Reader::ParseMoov(const Atom& moov) {
  uint32_t tracks = 0;
  ChildWalk walk(ChildrenOf(moov));
  Atom c;
  while (walk.Next(*this, &c)) {
    if (c.type == kCmov) return Fail("compressed movie header (" + c.Name() + ") is not supported");
    if (c.type == kMvex) fragmented_ = true;
    if (c.type == kTrak && !ParseTrack(c, tracks++)) return false;
  }
  if (walk.failed()) return false;
  if (!haveVideo_) {
    return Fail("no video track (no 'trak' with a 'vide' handler in 'moov' at offset " + Num(moov.at) + ")");
  }
  if (fragmented_ && stsz_.count == 0) {
    return Fail("a fragmented movie ('mvex' in 'moov' at offset " + Num(moov.at) +
                "): samples in 'moof' fragments are not supported");
  }
  return true;
}


bool Reader::ParseTrack(const Atom& trak, uint32_t number) {
  const bool played = !haveVideo_;
  Atom mdia, mdhd, hdlr, minf, stbl, stsd;
  bool haveMdia = false, haveMdhd = false, haveHdlr = false, haveMinf = false, haveStbl = false, haveStsd = false;
  if (!FindChild(trak, kMdia, &mdia, &haveMdia)) return false;
  OtherStreamInfo other;
  other.streamIndex = number;
  FourCC handler = 0;
  if (haveMdia) {
    if (!FindChild(mdia, kHdlr, &hdlr, &haveHdlr)) return false;
    if (!FindChild(mdia, kMdhd, &mdhd, &haveMdhd)) return false;
    if (!FindChild(mdia, kMinf, &minf, &haveMinf)) return false;
  }
  if (haveHdlr) {
    // Version and flags, component type ('mhlr', or 0), then the kind of media.
    if (hdlr.dataSize() < 12) return Fail(hdlr.Name() + " is too short (" + Num(hdlr.dataSize()) + " bytes of data)");
    uint8_t h[12];
    if (!ReadAt(hdlr.data(), h, sizeof h)) return false;
    handler = FourCCAt(h + 8);
  }
  other.handler = handler;
  other.kind = handler == kVide   ? "video"
               : handler == kSoun ? "audio"
               : handler == kText || handler == kSbtl ? "text"
               : handler == 0     ? "unknown"
                                  : FourCCText(handler);
  if (haveMinf && !FindChild(minf, kStbl, &stbl, &haveStbl)) return false;
  if (haveStbl && !FindChild(stbl, kStsd, &stsd, &haveStsd)) return false;
  if (!played || handler != kVide) {
    if (haveStsd && !ParseSampleEntry(stsd, handler, false, &other)) return false;
    info_.otherStreams.push_back(other);
    return true;
  }
  const std::string track = "video track ('trak' at offset " + Num(trak.at) + ")";
  if (!haveMdhd) return Fail(track + " has no media header 'mdhd'");
  if (!haveStbl) return Fail(track + " has no sample table 'stbl'");
  if (!haveStsd) return Fail(track + " has no sample descriptions 'stsd'");
  haveVideo_ = true;
  info_.streamIndex = number;

  // Version 0: version and flags, creation and change times (32 bits), timescale;
  // version 1: the times take 64 bits.
  uint8_t m[4];
  if (mdhd.dataSize() < 4) return Fail(mdhd.Name() + " is too short (" + Num(mdhd.dataSize()) + " bytes of data)");
  if (!ReadAt(mdhd.data(), m, 4)) return false;
  const uint8_t version = m[0];
  if (version > 1) return Fail(mdhd.Name() + " has version " + Num(version) + ", not 0 or 1");
  const uint32_t scaleAt = version == 0 ? 12 : 20;
  if (mdhd.dataSize() < scaleAt + 4) {
    return Fail(mdhd.Name() + " is too short (" + Num(mdhd.dataSize()) + " bytes of data, needs " +
                Num(scaleAt + 4) + ")");
  }
  if (!ReadAt(mdhd.data() + scaleAt, m, 4)) return false;
  const uint32_t timescale = Be32(m);

  if (!ParseSampleEntry(stsd, kVide, true, nullptr)) return false;
  Table stts;
  if (!ParseTable(stbl, kStts, 8, 8, &stts)) return false;
  if (!ParseTable(stbl, kStsz, 12, 0, &stsz_)) return false;
  if (!stsz_.present) {
    bool compact = false;
    Atom stz2;
    if (!FindChild(stbl, kStz2, &stz2, &compact)) return false;
    if (compact) return Fail("compact sample sizes (" + stz2.Name() + ") are not supported");
    return Fail(track + " has no sample size table 'stsz'");
  }
  uint8_t z[4];
  if (!ReadAt(stsz_.atom.data() + 4, z, 4)) return false;
  fixedSize_ = Be32(z);
  // A size of its own for each sample only when they do not all have the same.
  if (fixedSize_ == 0) {
    stsz_.stride = 4;
    if ((stsz_.atom.dataSize() - 12) / 4 < stsz_.count) {
      return Fail(stsz_.Name() + " claims " + Num(stsz_.count) + " sample sizes, more than its " +
                  Num(stsz_.atom.dataSize()) + " bytes hold");
    }
  }
  if (!ParseTable(stbl, kStsc, 8, 12, &stsc_)) return false;
  if (!ParseTable(stbl, kStco, 8, 4, &stco_)) return false;
  if (!stco_.present && !ParseTable(stbl, kCo64, 8, 8, &stco_)) return false;
  if (!ParseTable(stbl, kStss, 8, 4, &stss_)) return false;
  info_.declaredFrames = stsz_.count;
  if (stsz_.count > 0) {
    if (!stsc_.present) return Fail(track + " has no sample-to-chunk table 'stsc'");
    if (!stco_.present) return Fail(track + " has no chunk offset table 'stco' or 'co64'");
    if (stsc_.count == 0) return Fail(stsc_.Name() + " is empty, but 'stsz' gives " + Num(stsz_.count) + " samples");
    if (stco_.count == 0) return Fail(stco_.Name() + " is empty, but 'stsz' gives " + Num(stsz_.count) + " samples");
  }
  return ParseTiming(stts, timescale);
}

bool Reader::ParseSampleEntry(const Atom& stsd, FourCC kind, bool played, OtherStreamInfo* other) {
  const std::string name = stsd.Name();
  if (stsd.dataSize() < 8) return Fail(name + " is too short (" + Num(stsd.dataSize()) + " bytes of data)");
  uint8_t h[kVideoEntryBytes];
  if (!ReadAt(stsd.data(), h, 8)) return false;
  if (played) descriptions_ = Be32(h + 4);
  if (Be32(h + 4) == 0) {
    if (!played) return true;
    return Fail(name + " holds no sample description");
  }
  const uint64_t at = stsd.data() + 8;
  const uint64_t room = stsd.end() - at;
  if (room < 8) return Fail(name + " has no room for its first sample description");
  if (!ReadAt(at, h, 8)) return false;
  const uint32_t size = Be32(h);
  const FourCC format = FourCCAt(h + 4);
  if (size < 16 || size > room) {
    return Fail("sample description 1 (" + FourCCQuoted(format) + ") in " + name + " claims " + Num(size) +
                " bytes, but " + Num(room) + " are left in it");
  }
  if (!played) {
    other->format = format;
    if (kind == kSoun && size >= kSoundEntryBytes) {
      if (!ReadAt(at, h, kSoundEntryBytes)) return false;
      other->channels = Be16(h + 24);
      other->sampleRate = Be32(h + 32) >> 16;
    }
    return true;
  }
  if (size < kVideoEntryBytes) {
    return Fail("sample description 1 (" + FourCCQuoted(format) + ") in " + name +
                " is too short for a video format (" + Num(size) + " bytes, needs " + Num(kVideoEntryBytes) + ")");
  }
  if (!ReadAt(at, h, kVideoEntryBytes)) return false;
  info_.compression = format;
  info_.handler = format;
  info_.width = Be16(h + 32);
  info_.height = Be16(h + 34);
  const uint16_t depth = Be16(h + 82);
  // 33 to 40 are the grey depths 1 to 8.
  info_.bitCount = depth > 32 && depth <= 40 ? static_cast<uint16_t>(depth - 32) : depth;
  return true;
}

}  // namespace vuro::qt
