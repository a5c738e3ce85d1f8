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
/// line or its own end clears it.
class StatusLine {
public:
    /// Stops drawing and clears what was drawn; called once, on the thread
    /// that prints the report lines.
    virtual void clearforgood() = 0;

protected:
    ~StatusLine() = default;
};

/// Makes `line` the one `reportline` clears first; nullptr for none.
void setstatusline(StatusLine* line);
