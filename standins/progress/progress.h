// The progress library, as Pellicor sees it: one C function that shows a percentage and
// a text in the host's progress bar. Pellicor loads the library at run time from the path
// the Ruby scripts give (CHelper.getPBdll) and looks the function up by name.
//
// This build carries a stand-in for it (libOrvexProgressBar.so). Each call is appended as
// one JSON line {"percent": int, "total": int, "text": string or null, "mode": int} to the
// file named by ORVEX_PROGRESS_RECORD_FILE (nothing is recorded when it is unset). The
// variable is read at every call, so a test can point it elsewhere between calls. The
// record is a regular file of this user's, made when absent; a link at the name, a FIFO,
// a device or a folder (or a failed write) loses the record and gives one line on
// standard error for that name, never a wait or a failed call. Texts arrive as UTF-16
// and are recorded as UTF-8; a unit that is not valid UTF-16 is recorded as U+FFFD.
#pragma once

#if defined(__cplusplus)
extern "C" {
#endif

#if defined(ORVEX_PROGRESS_BUILDING)
__attribute__((visibility("default")))
#endif
void updateProgress(int percent, int total, const char16_t* text, int mode);

#if defined(__cplusplus)
}
#endif
