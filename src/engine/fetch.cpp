#include "engine/fetch.h"

#include <cstdio>
#include <memory>
#include <new>

#include "engine/cancel.h"
#include "engine/decimal.h"
#include "engine/held_files.h"
#include "platform/file_path.h"

namespace ostrel {

namespace {

constexpr std::uint32_t HttpPartialContent = 206;
constexpr std::uint32_t HttpTooManyRequests = 429;
constexpr std::uint32_t HttpServiceUnavailable = 503;
constexpr wchar_t RangeUnit[] = L"bytes";
constexpr wchar_t RangeHeaderStart[] = L"Range: bytes=";
constexpr wchar_t RangeHeaderEnd[] = L"\r\n";

const wchar_t* SkipSpace(const wchar_t* text) {
  while (IsSpace(*text)) ++text;
  return text;
}

// Reads the digits at text into value; null when there are none or they
// do not fit 64 bits.
const wchar_t* ScanNumber(const wchar_t* text, std::uint64_t& value) {
  if (!IsDigit(*text)) return nullptr;
  std::uint64_t number = 0;
  for (; IsDigit(*text); ++text) {
    if (!AppendDigit(number, *text)) return nullptr;
  }
  value = number;
  return text;
}

bool MatchesSegment(const ContentRange& range, const Segment& segment,
                    std::uint64_t totalSize) {
  return range.first == segment.firstByte && range.last == segment.lastByte &&
         range.total == totalSize;
}

// Counts the worker as transferring for as long as it streams a body.
class TransferMark {
 public:
  explicit TransferMark(std::atomic<std::int32_t>& transferring)
      : transferring_(transferring) {
    transferring_.fetch_add(1);
  }
  TransferMark(const TransferMark&) = delete;
  TransferMark& operator=(const TransferMark&) = delete;
  ~TransferMark() { transferring_.fetch_sub(1); }

 private:
  std::atomic<std::int32_t>& transferring_;
};

void ReadBusyAnswer(HttpExchange& exchange, std::uint32_t status,
                    BusyAnswer& answer) {
  answer.busy =
      status == HttpServiceUnavailable || status == HttpTooManyRequests;
  if (!answer.busy) return;
  wchar_t text[RetryAfterBufferBytes / sizeof(wchar_t)];
  answer.retryAfterGiven = QueryRetryAfter(exchange, text, sizeof text) &&
                           ParseRetryAfter(text, answer.retryAfterSeconds);
}

// Steps up to the part file: the request and the tests of its answer.
bool RequestSegment(HttpExchange& exchange, const WorkerContext& context,
                    const Segment& segment, BusyAnswer& answer) {
  if (!OpenExchange(exchange, context.urlParts)) return false;
  const std::wstring header =
      SegmentRangeHeader(segment.firstByte, segment.lastByte);
  if (!SendExchange(exchange, header.c_str())) return false;
  const std::uint32_t status = QueryStatusCode(exchange);
  if (status != HttpPartialContent) {
    ReadBusyAnswer(exchange, status, answer);
    return false;
  }
  wchar_t text[SegmentRangeBufferBytes / sizeof(wchar_t)];
  if (!QueryContentRange(exchange, text, sizeof text)) return false;
  ContentRange range;
  return ScanContentRange(text, range) == ContentRangeValues &&
         MatchesSegment(range, segment, context.totalSize);
}

// Streams the body into part; gives the bytes written. Stops at the end of
// the body, a failed write, a cancellation, or the first read that runs
// past the segment, so a server that sends too much cannot fill the disk.
std::uint64_t TransferBody(HttpExchange& exchange, WorkerContext& context,
                           const Segment& segment, std::FILE* part,
                           unsigned char* buffer) {
  std::uint64_t attemptBytes = 0;
  if (CancelRequested()) return attemptBytes;
  for (;;) {
    const std::uint32_t received = ReadBody(exchange, buffer);
    if (received == 0) break;
    if (std::fwrite(buffer, 1, received, part) != received) break;
    attemptBytes += received;
    ReportProgress(context, context.downloaded.load() + attemptBytes);
    if (CancelRequested() || attemptBytes > segment.segmentLength) break;
  }
  return attemptBytes;
}

}  // namespace

int ScanContentRange(const wchar_t* text, ContentRange& range) {
  // HTTP compares range units without regard to case.
  for (const wchar_t* unit = RangeUnit; *unit != L'\0'; ++unit, ++text) {
    if (AsciiLower(*text) != *unit) return 0;
  }
  std::uint64_t* const values[] = {&range.first, &range.last, &range.total};
  const wchar_t separators[] = {L'-', L'/'};
  int scanned = 0;
  for (std::uint64_t* value : values) {
    text = ScanNumber(SkipSpace(text), *value);
    if (text == nullptr) return scanned;
    ++scanned;
    if (scanned == ContentRangeValues) break;
    if (*text != separators[scanned - 1]) return scanned;
    ++text;
  }
  return scanned;
}

bool ParseRetryAfter(const wchar_t* text, std::uint64_t& seconds) {
  std::uint64_t value = 0;
  text = ScanNumber(SkipSpace(text), value);
  if (text == nullptr || *SkipSpace(text) != L'\0') return false;
  seconds = value;
  return true;
}

std::wstring SegmentRangeHeader(std::uint64_t firstByte,
                                std::uint64_t lastByte) {
  std::wstring header = RangeHeaderStart;
  header += std::to_wstring(firstByte);
  header += L'-';
  header += std::to_wstring(lastByte);
  header += RangeHeaderEnd;
  return header;
}

bool FetchSegment(WorkerContext& context, const Segment& segment,
                  const std::wstring& partPath, BusyAnswer& answer) {
  HttpExchange exchange;
  if (!RequestSegment(exchange, context, segment, answer)) return false;
  const TransferMark transferring(context.transferringWorkers);

  // Every attempt starts from an empty part; no other download shares the
  // parts directory, so removing what stands there takes nothing from one.
  File part;
  // A part whose delete is still pending cannot be created until the
  // program that holds it lets go.
  const bool created = RetryWhileHeld([&part, &partPath] {
    part.reset(CreateFreshFile(partPath));
    return part != nullptr;
  });
  if (!created) return false;
  std::unique_ptr<unsigned char[]> buffer(
      new (std::nothrow) unsigned char[ReadBufferSize]());
  const std::uint64_t attemptBytes =
      buffer
          ? TransferBody(exchange, context, segment, part.get(), buffer.get())
          : 0;
  // A part whose last bytes cannot be flushed is short: it must not count.
  const bool closed = std::fclose(part.release()) == 0;
  return closed && buffer && attemptBytes == segment.segmentLength &&
         !CancelRequested();
}

}  // namespace ostrel
