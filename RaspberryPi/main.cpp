// veskel-pi: programs the PCF8563 with a fixed time, alarm, date, countdown
// timer and clock output, then reports time and date about twice a second and
// announces alarm and timer events while the INT line is low. Ctrl+C (or
// SIGTERM, SIGHUP, a console that can no longer be written) ends it with the
// chip's alarm, timer and clock output switched off.
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "DEV_Config.h"
#include "DEV_Console.h"
#include "PCF8563.h"
#include "demo.h"

void Handler(int signo);

namespace {

// Line output adds the LF, so the exit line ends in CR LF too.
constexpr const char* kExitLine = "\r\nHandler:exit\r";

constexpr std::uint32_t kPassPauseMs = 500;
constexpr const char* kUsage = "usage: veskel-pi (no arguments; Ctrl+C ends the demonstration)\n";

// Both start-up calls must succeed: without wiringPi there is no GPIO and no
// bus, and the program must not go on blind. The exit holds the stop signals
// back, so that the handler cannot touch the chip or re-enter exit().
void start_device_layer() {
    for (int call = 0; call < 2; ++call) {
        if (DEV_ModuleInit() != 0) DEV_Console_Exit(1);
    }
}

// The one way out of the loop: the exit line, the chip's alarm, timer and
// clock output off, then the end, status 0 (3 when the console failed).
[[noreturn]] void shut_down() {
    DEV_Console_Line(kExitLine);
    PCF8563_Alarm_Disable();
    PCF8563_Timer_Disable();
    PCF8563_CLKOUT_Disable();
    DEV_ModuleExit();
    DEV_Console_Exit(0);
}

// SIGINT, SIGTERM and SIGHUP all enter Handler, each with all three held back
// so that a second request never enters it again. No SA_RESTART: a console
// write blocked on a full pipe must return to hear of the request. SIGHUP
// stays ignored when the program was started ignoring it (nohup). A console
// that can no longer be written shows as EPIPE instead of killing the process.
void install_stop_handlers() {
    struct sigaction stop {};
    stop.sa_handler = Handler;
    sigemptyset(&stop.sa_mask);
    DEV_Console_Stop_Signals(&stop.sa_mask);
    stop.sa_flags = 0;
    sigaction(SIGINT, &stop, nullptr);
    sigaction(SIGTERM, &stop, nullptr);
    struct sigaction hangup {};
    if (sigaction(SIGHUP, nullptr, &hangup) != 0 || hangup.sa_handler != SIG_IGN) sigaction(SIGHUP, &stop, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

}  // namespace

// Ends the demonstration on a stop signal, wherever the main line stands:
// - The handler stays installed, and the stop signals are blocked while it
//   runs, so a second Ctrl+C waits until the process has ended.
// - Every console write (here, in the device layer and in the driver) goes
//   through DEV_Console, which holds the stop signals back while it works on
//   its buffer. Where it waits for stdout it lets them in: Handler then only
//   records the request and returns, the write gives up waiting, and the
//   console runs shut_down on the main line. Either way the exit line follows
//   every complete line before it, once, and a blocked stdout cannot keep the
//   chip from being switched off.
// - Elsewhere the shutdown runs here, and the interrupted operation is never
//   resumed. The three disable operations read afresh every register they
//   change, and every bus access opens a new handle, so a half-done register
//   access or read-modify-write of the main line cannot leak into them; an
//   interrupted write is simply never issued.
void Handler(int signo) {
    (void)signo;
    if (!DEV_Console_Stop_Request()) return;  // the console's write stops the program
    shut_down();
}

int main(int argc, char** argv) {
    (void)argv;
    // Nothing to choose: refuse before the module is touched.
    if (argc > 1) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    DEV_Console_Init(shut_down);
    // A standard output closed from the start: refused with status 3, before
    // the module is touched.
    if (DEV_Console_Flush() != 0) DEV_Console_Exit(0);
    install_stop_handlers();

    start_device_layer();

    DEMO_Program_Chip();

    std::uint8_t buf[8];  // 0-2 time, 3-6 date; filled afresh every pass
    for (;;) {
        DEMO_Read_Clock(buf);
        DEV_Console_Printf(DEMO_REPORT_FORMAT, buf[6], buf[5], buf[4], buf[3], buf[2], buf[1], buf[0]);
        DEV_Delay_ms(kPassPauseMs);

        // INT_PIN as the device layer set it; high: nothing pending.
        if (DEV_Digital_Read(static_cast<std::uint16_t>(INT_PIN)) != 0) continue;

        // Each test reads the flags again, so a flag that rises between two
        // tests is taken by the later ones.
        if (PCF8563_Get_Flag() == DEMO_FLAG_ALARM) {
            DEV_Console_Line(DEMO_ALARM_LINE);
            PCF8563_Cleare_AF_Flag();
        } else if (PCF8563_Get_Flag() == DEMO_FLAG_TIMER) {
            DEV_Console_Line(DEMO_TIMER_LINE);
            PCF8563_Cleare_TF_Flag();
        } else if (PCF8563_Get_Flag() == DEMO_FLAG_BOTH) {
            DEV_Console_Line(DEMO_TIMER_AND_ALARM_LINE);
            PCF8563_Cleare_TF_Flag();
            PCF8563_Cleare_AF_Flag();
        }
    }
}
