// Runs a script of console and run control calls given as arguments, for the
// console tests. Each argument is one step, NAME or NAME:VALUE; texts take the
// escapes \r \n \t \e \\ and \xHH. Results are printed on the console as
// "[name value]".
//
//   signals           install_signal_handling()
//   init              init_coloured()
//   colour:N          set_text_colour(N)
//   print:TEXT        console_print("%s", TEXT)
//   key / echo        read_key() / read_key_echo(), then "[key N]" / "[echo N]"
//   waiting           "[waiting 0|1]" from key_waiting()
//   flushkeys         drops waiting keys as the cleaner does, "[flushed N]"
//   col1              move_cursor(1, cursor_row())
//   clear             clear_to_end_of_line()
//   row               "[row N]"
//   printable:TEXT    "[TEXT as printable() shows it]"
//   out:TEXT / err:TEXT   out_printf / err_printf("%s", TEXT)
//   lines:N           out_printf of N numbered lines
//   flush             flush_output()
//   hold              waits for a handled signal without reading keys
//   checkpoint        checkpoint()
//   exit:N            exit_program(N)
// At the end of the script main returns 0.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <unistd.h>

#include "console/console.h"
#include "run/run_control.h"

namespace {

std::string unescape(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        const char c = text[++i];
        switch (c) {
            case 'r': out += '\r'; break;
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'e': out += '\x1b'; break;
            case 'x':
                out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
                i += 2;
                break;
            default: out += c; break;
        }
    }
    return out;
}

int number(const std::string& value) { return std::atoi(value.c_str()); }

void step(const std::string& name, const std::string& value) {
    using namespace console;
    if (name == "signals") {
        run_control::install_signal_handling();
    } else if (name == "init") {
        init_coloured();
    } else if (name == "colour") {
        set_text_colour(number(value));
    } else if (name == "print") {
        console_print("%s", value.c_str());
    } else if (name == "key") {
        console_print("[key %d]", read_key());
    } else if (name == "echo") {
        const int k = read_key_echo();
        console_print("[echo %d]", k);
    } else if (name == "waiting") {
        console_print("[waiting %d]", key_waiting() ? 1 : 0);
    } else if (name == "flushkeys") {
        int dropped = 0;
        while (key_waiting()) {
            read_key();
            ++dropped;
        }
        console_print("[flushed %d]", dropped);
    } else if (name == "passing") {
        console_print_passing("%s", value.c_str());
    } else if (name == "forget") {
        forget_passing();
    } else if (name == "col1") {
        move_cursor(1, cursor_row());
    } else if (name == "clear") {
        clear_to_end_of_line();
    } else if (name == "row") {
        console_print("[row %d]", cursor_row());
    } else if (name == "printable") {
        console_print("[%s]", printable(value).c_str());
    } else if (name == "out") {
        out_printf("%s", value.c_str());
    } else if (name == "err") {
        err_printf("%s", value.c_str());
    } else if (name == "lines") {
        for (int i = 0; i < number(value); ++i) out_printf("line %d of the run\n", i);
    } else if (name == "flush") {
        flush_output();
    } else if (name == "hold") {
        sigset_t handled;
        sigset_t previous;
        sigemptyset(&handled);
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&handled, sig);
        sigprocmask(SIG_BLOCK, &handled, &previous);
        while (run_control::pending_signal() == 0) sigsuspend(&previous);
        sigprocmask(SIG_SETMASK, &previous, nullptr);
    } else if (name == "checkpoint") {
        run_control::checkpoint();
    } else if (name == "exit") {
        run_control::exit_program(number(value));
    } else {
        std::fprintf(stderr, "console_driver: unknown step %s\n", name.c_str());
        std::exit(2);
    }
}

}  // namespace

int main(int argc, char** argv) {
    run_control::set_program_name("console_driver");
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const std::size_t colon = arg.find(':');
        step(arg.substr(0, colon), colon == std::string::npos ? std::string() : unescape(arg.substr(colon + 1)));
    }
    return 0;
}
