/*
 * ostrel.dll: segmented download of one large file over HTTP or HTTPS.
 *
 * A host loads the library and calls these seven functions. Strings are
 * NUL-terminated UTF-16; the library copies what it needs before returning,
 * so the host may reuse its buffers as soon as a call has returned. Byte
 * counts are unsigned 64-bit; through pointers they are written as the
 * host's 8-byte variables, and the ProgressCallback receives them by value.
 *
 * Plain C, usable from C and C++. On 32-bit Windows every function and the
 * callback use the stdcall convention (the callee removes its arguments).
 *
 * Runs on Windows Vista and later, in 32-bit processes; before Windows 8.1,
 * whose WinHTTP has no automatic proxy detection, with WinHTTP's default
 * proxy settings. The first load pins the library: it stays loaded until
 * the process ends, and FreeLibrary only drops the host's reference.
 */
#ifndef OSTREL_H
#define OSTREL_H

#include <stdint.h>
#include <wchar.h>

#if defined(_WIN32)
#define OSTREL_CALL __stdcall
#else
#define OSTREL_CALL
#endif

#ifdef __cplusplus
#define OSTREL_API extern "C"
#else
#define OSTREL_API
#endif

/* Result codes of GetRemoteFileSizeW, DownloadFileW and StartDownloadW. */
enum {
  ResultOk = 0,            /* done */
  ResultBadArgument = 1,   /* a required pointer argument is null */
  ResultProbeFailed = 2,   /* bad URL, scheme not http(s), or size unknown */
  ResultCancelled = 3,     /* cancelled while no worker held a segment */
  ResultSegmentFailed = 4, /* a worker gave up on a segment */
  ResultFileError = 5,     /* parts directory in use or failed, or the
                              output could not be written */
  ResultPartMissing = 6,   /* a part file missing in the merge, or not of
                              its segment's length */
  ResultJobBusy = 10,      /* the previous job has not been finished */
  ResultEmptyArgument = 11 /* URL or output path null or empty */
};

/* Job status of GetDownloadStatus: JobPending, JobDone, or minus the
 * result code of the job's download (-2 to -6). */
enum { JobPending = 0, JobDone = 1 };

/*
 * Called on worker threads, never two at once for one download, after every
 * body read that reached the part file and once for every segment found
 * complete on disk. `downloaded` may go backwards between calls. A nonzero
 * result cancels every download running in the process.
 */
typedef int32_t(OSTREL_CALL *ProgressCallback)(uint64_t downloaded,
                                               uint64_t total, void *context);

/* Sets the process-wide cancel flag. Never blocks; safe from a callback. */
OSTREL_API void OSTREL_CALL CancelDownload(void);

/*
 * Blocking download of `url` into `outputPath`, in 16 MiB segments kept in
 * the directory `outputPath` + ".parts" (left in place; complete parts are
 * reused by a later call). threads <= 0: automatic (4 workers, growing to
 * 16 while the speed holds); 1..16 as given; more is cut to 16. attempts
 * per segment are clamped to 1..20. The parts are joined, each as soon as
 * it is complete, into a file in the parts directory that replaces
 * `outputPath` in one step once it is whole: the output is the old file or
 * the new one, never a fragment.
 * A download that finds its parts directory in use by another running
 * download returns ResultFileError at once. A relative `outputPath` is
 * made full once, against the current directory when the call begins; an
 * empty one is ResultFileError before any request. A cancellation reaches
 * the download until its last part is in; the rest of the merge is not
 * stopped, and its result stands. `callback` may be null.
 */
OSTREL_API int32_t OSTREL_CALL DownloadFileW(const wchar_t *url,
                                             const wchar_t *outputPath,
                                             int32_t threads, int32_t attempts,
                                             ProgressCallback callback,
                                             void *context);

/* Joins the background job, waiting for it to end; returns at once when
 * there is none. Call it after every successful StartDownloadW: the next
 * job starts only once this one is joined. It does not cancel: call
 * CancelDownload first. */
OSTREL_API void OSTREL_CALL FinishDownload(void);

/* Copies the background job's byte counts; either pointer may be null. */
OSTREL_API void OSTREL_CALL GetDownloadProgress(uint64_t *downloaded,
                                                uint64_t *total);

/* JobPending while running or before any job, JobDone, or -2..-6. */
OSTREL_API int32_t OSTREL_CALL GetDownloadStatus(void);

/* Writes the remote size to *size on ResultOk only. */
OSTREL_API int32_t OSTREL_CALL GetRemoteFileSizeW(const wchar_t *url,
                                                  uint64_t *size);

/* Starts the one background job (DownloadFileW on a thread of its own,
 * with the output path made full here, on the caller's thread; a
 * CancelDownload after ResultOk cancels it until its last part is in: a
 * cancel during the rest of the merge does not stop it, and the job ends
 * JobDone when the merge succeeds). ResultOk, ResultJobBusy until
 * FinishDownload, ResultEmptyArgument, or ResultFileError when the job's
 * thread cannot be started. */
OSTREL_API int32_t OSTREL_CALL StartDownloadW(const wchar_t *url,
                                              const wchar_t *outputPath,
                                              int32_t threads,
                                              int32_t attempts);

#endif /* OSTREL_H */
