/*
 * Turns the program's arguments into one action plus the text to print for it. Arguments are read
 * left to right, and the first one that asks for help or the version, or is not known, settles the
 * result at once; otherwise the program is to run, with the automation flag as collected. The help
 * text is assembled on demand from two constant tables. Nothing is printed and the process is not
 * ended here: the caller picks the output stream and exit status from the action.
 */
#include "command_line.h"

#include <string_view>

#include "app_info.h"

namespace vekko {
namespace {

// A row of the help text. Line breaks in `text` are placed by hand, and continuation lines carry
// no indentation of their own, because appendText adds it.
struct HelpEntry {
    std::string_view name;
    std::string_view text;
};

// Every option parseCommandLine accepts.
constexpr HelpEntry kOptions[] = {
    {"--automation",
     "let WebKitWebDriver drive the window (tests); stored data stays\n"
     "in memory"},
    {"-h, --help", "show this text and exit"},
    {"--version", "show the version and exit"},
};

// Every variable the program reads, its own and the system's.
constexpr HelpEntry kEnvironment[] = {
    {"VEKKO_MIDI_API=alsa|jack|core", "the MIDI system; unset, ALSA is tried, then JACK"},
    {"VEKKO_CONSOLE=1", "copy the page's console messages to standard output"},
    {"VEKKO_DEVTOOLS=1", "enable the web inspector (right click, Inspect Element)"},
    {"VEKKO_AUTOMATION_PERSISTENT=1", "with --automation, keep stored data on disk"},
    {"VEKKO_LIVE_VOICES=0",
     "leave every MIDI note to the page's sound instead of Vekko's own JACK\n"
     "client (\"Vekko live\", opened when a JACK server runs)"},
    {"VEKKO_LOW_LATENCY_AUDIO=0",
     "leave GST_PLUGIN_PATH and PIPEWIRE_LATENCY alone: no JACK or PulseAudio\n"
     "sink of Vekko's own (short buffers, so a hit need not wait ~100 ms while\n"
     "the page sounds) and PipeWire's own period"},
    {"VEKKO_SHORT_AUDIO_QUEUE=1",
     "queue one audio quantum (2.9 ms) instead of two: sound sooner on JACK,\n"
     "but more dropouts"},
    {"GST_PLUGIN_PATH, GST_PLUGIN_PATH_1_0",
     "GStreamer's plugin folders, searched before the one Vekko adds for\n"
     "its JACK and PulseAudio sinks"},
    {"GST_PLUGIN_FEATURE_RANK",
     "jackaudiosink:NONE keeps the sound off JACK, pulsesink:NONE off PulseAudio"},
    {"PIPEWIRE_LATENCY",
     "the period asked of PipeWire by Vekko's JACK clients when PipeWire's JACK\n"
     "library serves them; set to 256/48000 (5.3 ms) by Vekko unless already set"},
    {"WEBKIT_SKIA_ENABLE_CPU_RENDERING",
     "WebKit's CPU painting; set to 1 by Vekko when no GPU render node can be\n"
     "opened (software GL draws the first frame far slower), unless already set"},
    {"XDG_DATA_HOME, XDG_CACHE_HOME",
     "the project and preferences live in $XDG_DATA_HOME/vekko (usually\n"
     "~/.local/share/vekko), caches in $XDG_CACHE_HOME/vekko"},
    {"TMPDIR", "folder for an MP3 or AAC export's temporary file (default /tmp)"},
    {"PATH",
     "where zenity (file dialogs), ffmpeg (MP3 and AAC export), curl (version\n"
     "check) and xdg-open (web pages) are found"},
    {"DISPLAY, WAYLAND_DISPLAY", "the graphical display (X11 or Wayland)"},
    {"DBUS_SESSION_BUS_ADDRESS", "the session bus, asked for the desktop's light or dark style"},
};

// Continuation lines of a text are indented to `indent` columns.
void appendText(std::string& out, std::string_view text, std::size_t indent) {
    // The caller has already brought the first line to its column, so only a line after a '\n'
    // gets the indent. A text must not end in '\n' itself, or a line of bare spaces would follow
    // it.
    for (const char c : text) {
        out += c;
        if (c == '\n') out.append(indent, ' ');
    }
    out += '\n';
}

// Options share a line with their text, while variables, whose names can be much longer, get a
// line of their own with the text below.
std::string usage() {
    constexpr std::size_t kOptionColumn = 16;
    constexpr std::size_t kVariableIndent = 6;
    std::string out = std::string(kProductName) + " " + kVersion + "\n" + kDescription +
                      "\n\nUsage: vekko [--automation | --help | --version]\n\nOptions:\n";
    for (const HelpEntry& option : kOptions) {
        out += "  ";
        out += option.name;
        // Pads the name to column 16, counting the two leading spaces: "--automation" has 12
        // characters and gets 2 more. The subtraction is unsigned, so an option name may have at
        // most 14 characters; a longer one needs a wider column.
        out.append(kOptionColumn - 2 - option.name.size(), ' ');
        appendText(out, option.text, kOptionColumn);
    }
    out += "\nEnvironment:\n";
    for (const HelpEntry& variable : kEnvironment) {
        out += "  ";
        out += variable.name;
        out += '\n';
        out.append(kVariableIndent, ' ');
        appendText(out, variable.text, kVariableIndent);
    }
    out +=
        "\nVekko needs a graphical display. Without one, run it inside a virtual\n"
        "X server:  xvfb-run -a vekko\n"
        "\nExit status: 0 once the window is closed, 1 when Vekko could not start\n"
        "(no display), 2 for an unknown option.\n";
    return out;
}

}  // namespace

// An empty list gives the defaults: run, without automation.
CommandLine parseCommandLine(const std::vector<std::string>& args) {
    CommandLine result;
    for (const std::string& arg : args) {
        // Returns before later arguments are looked at, so "--help --bogus" shows the help while
        // "--bogus --help" is an error. An earlier --automation is dropped, since nothing will
        // run.
        if (arg == "--help" || arg == "-h") return {CommandLine::Action::Help, false, usage()};
        if (arg == "--version") {
            return {CommandLine::Action::Version, false,
                    std::string(kProductName) + " " + kVersion + "\n"};
        }
        if (arg == "--automation") {
            // Goes on reading, so a later argument can still change the action; repeating the
            // option has no further effect.
            result.automation = true;
            continue;
        }
        return {CommandLine::Action::Error, false,
                "vekko: unknown option '" + arg + "' (see vekko --help)\n"};
    }
    return result;
}

}  // namespace vekko
