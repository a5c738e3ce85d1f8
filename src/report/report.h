// The run's one outlet for its report lines. Every line goes through
// `reportline`, which first clears for good whatever is drawn over the
// terminal (the progress line), so that no line is printed into it.
#pragma once

#if defined(__GNUC__)
#define MKFATIMG_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#define MKFATIMG_PRINTF(f, a)
#endif

/// Prints one report line on standard output from a printf-style
/// `format`, after clearing the status line if one is shown.
void reportline(const char* format, ...) MKFATIMG_PRINTF(1, 2);

/// What is drawn on the terminal while the run goes on, until a report
/// line or its own end clears it: `clearforgood(owner)` stops the drawing
/// and clears what was drawn, once, on the thread that prints the report
/// lines. A plain function and its owner, so that the owner needs no
/// virtual table: UBSan's check of one fails in a run that has no
/// descriptor left.
struct StatusLine {
    void (*clearforgood)(void* owner) = nullptr;
    void* owner = nullptr;
};

/// Makes `line` the one `reportline` clears first; a StatusLine{} for none.
void setstatusline(StatusLine line);
