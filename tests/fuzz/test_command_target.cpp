/*
 * Feeds arbitrary bytes as text to ProcessCmd and compares what reaches the queue with that same
 * text. The queue must hold one command if ProcessCmd returned true and none otherwise; the name
 * of the popped command then selects the rules for its argument. validUtf8 judges the path before
 * and after parsing with its own decoder, independent of the parser. Map and queue are built per
 * call, so no queued command carries over from one input to the next.
 */
#include "tests/fuzz/test_command_target.h"

#include <string>
#include <string_view>

#include "entity_processing/test_commands.h"
#include "tests/fuzz/fuzz_targets.h"

namespace msfuzz {

namespace {

// Well-formed UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.
bool validUtf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const unsigned char b = static_cast<unsigned char>(s[i]);
        std::size_t n = 0;
        // lo and hi bound just the second byte, where overlong forms, surrogates and values above
        // U+10FFFF show. E0 80 would be overlong, so E0 needs at least A0; ED A0 would start a
        // surrogate, so ED stops at 9F.
        unsigned lo = 0x80, hi = 0xBF;
        if (b < 0x80) {
            ++i;
            continue;
        } else if (b >= 0xC2 && b <= 0xDF) {
            n = 1;
        } else if (b >= 0xE0 && b <= 0xEF) {
            n = 2;
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            n = 3;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        for (std::size_t k = 1; k <= n; ++k) {
            // A sequence cut off by the end of the text is invalid: for a lone C3, n is 1 and i +
            // 1 already equals the size.
            if (i + k >= s.size()) return false;
            const unsigned char c = static_cast<unsigned char>(s[i + k]);
            const unsigned l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
            if (c < l || c > h) return false;
        }
        i += n + 1;
    }
    return true;
}

}  // namespace

void runTestCommand(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    pellicor::CommandQueue queue;
    pellicor::CommandMap map;
    pellicor::RegisterTestCommands(map, queue);
    const bool handed = pellicor::ProcessCmd(map, text);
    check(queue.Size() == (handed ? 1u : 0u), "one command queued exactly when one was handed on");
    if (!handed) {
        for (const char* name : {pellicor::kStartSync, pellicor::kStopSync, pellicor::kSyncLight,
                                 pellicor::kSyncScenes, pellicor::kOpenScene})
            check(text != name, "a bare command name is never dropped");
        return;
    }
    const pellicor::TestCommand command = *queue.PopFront();
    if (command.name == pellicor::kOpenScene) {
        static constexpr std::string_view prefix = "OpenScene:";
        if (text == "OpenScene") {
            check(command.argument.empty(), "OpenScene alone has an empty path");
        } else {
            // "OpenScene:" is as long as the prefix, so it fails here if handed on: the parser has
            // to drop it.
            check(text.size() > prefix.size() && text.substr(0, prefix.size()) == prefix,
                  "OpenScene with a path is OpenScene, a colon and the path");
            check(validUtf8(command.argument), "the path handed on is UTF-8");
            const std::string_view raw = text.substr(prefix.size());
            // A path with malformed bytes may arrive altered, as long as the result is UTF-8.
            if (validUtf8(raw)) check(command.argument == raw, "a UTF-8 path arrives unchanged");
        }
    } else {
        // This also rules out "StartSync:now" being queued as StartSync.
        check(text == command.name, "a command without argument is its bare name");
        check(command.argument.empty(), "a command without argument carries none");
        check(command.name == pellicor::kStartSync || command.name == pellicor::kStopSync ||
                  command.name == pellicor::kSyncLight || command.name == pellicor::kSyncScenes,
              "only the five commands are queued");
    }
}

std::vector<std::vector<std::uint8_t>> testCommandSeeds() {
    std::vector<std::vector<std::uint8_t>> seeds;
    // The last seed gives its length, 14, because a string_view built from the literal alone would
    // end at the NUL after nine characters.
    for (std::string_view s :
         {std::string_view("StartSync"), std::string_view("StopSync"), std::string_view("SyncLight"),
          std::string_view("SyncScenes"), std::string_view("OpenScene"), std::string_view("OpenScene:"),
          std::string_view("OpenScene:/models/h\xC3\xBCtte.json"), std::string_view("OpenScene:C:\\a\\b.skp"),
          std::string_view("StartSync:now"), std::string_view("OpenScene:/bad\xFF\xC0\xAF.json"),
          std::string_view("StartSync\0junk", 14)})
        seeds.emplace_back(s.begin(), s.end());
    return seeds;
}

}  // namespace msfuzz
