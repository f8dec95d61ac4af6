// Run control: how a run ends, and what it starts with.
//
// SIGINT, SIGTERM, SIGHUP and SIGQUIT are recorded, not acted on at once; the
// program calls checkpoint() where no file is in hand, and the run then ends
// with the console put back and status 128 plus the signal number. SIGPIPE is
// ignored; a failed write to standard output ends the run at the next
// checkpoint: a broken pipe with 128 + SIGPIPE, as the signal would have, any
// other failure (a full disk, a closed descriptor) with
// "PROGRAM: write error: REASON" on standard error and status 2. SIGXFSZ is ignored: a write past the file size limit
// (RLIMIT_FSIZE) fails with EFBIG and is handled as any failed write.
#pragma once

namespace run_control {

// First thing in main: each of the descriptors 0, 1 and 2 that is closed is
// opened on /dev/null, read-only, so that no file the program opens later can
// take its number (a report written over a program being cleaned). Reading
// one then gives end of input, and writing one fails as writing a closed
// descriptor does. False when /dev/null cannot be opened: the program must
// then not go on.
bool open_closed_standard_descriptors();
void install_signal_handling();  // after the descriptors
// Also at the start, before any thread: where TZ is not set, it is set to the
// system's zone file by name. The zone is the same, but the C library then
// reads it once instead of checking the file again at every conversion of a
// local time (archives and FAT keep local times: one or more for each entry
// read or listed).
void settle_time_zone();
int pending_signal();            // 0 when none

// Waits until descriptor fd can be read or a handled signal arrives. False
// when a signal is pending (also one that came before the call) or the wait
// failed.
bool wait_until_readable(int fd);

// The name the write error is said with ("quarnel: write error: ...").
void set_program_name(const char* name);

// A write to standard output failed with the errno `error`: nothing more is
// written there, and the run ends at the next checkpoint.
void record_output_failure(int error);
bool output_failed();

// The step that puts the terminal back (mode and colours) and writes out what
// is buffered, taken before the run ends; the console sets it once it is in use.
void set_finish(void (*finish)());

// The step that stops the worker threads (they finish the file in their
// hands, then end), taken first when the run ends, so that nothing runs
// beside the exit.
void set_stop_threads(void (*stop)());

// What the run says last when a signal ends it (the totals of a run that
// started scanning), taken after the threads stop and before the finish; set
// when the scanning starts, cleared (nullptr) once the run has said its last
// words itself.
void set_last_words(void (*last_words)(int signal));

// Ends the run now if a signal is pending or output failed: finishes, then
// exits with 128 plus the signal number, or as a failed output says.
void checkpoint();
// Finishes, then exits with status; when output could not be written the
// status is instead 128 + SIGPIPE for a broken pipe and 2 for any other
// failure, which is said (unless the status already says a signal ended the
// run).
[[noreturn]] void exit_program(int status);

}  // namespace run_control
