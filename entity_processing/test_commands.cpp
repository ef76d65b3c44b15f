/*
 * Turns a received text into a TestCommand waiting in a mutex-guarded queue. ProcessCmd splits the
 * text and looks its name up in the map, and the entry's function, bound by RegisterTestCommands,
 * pushes the command. Parsing runs nothing itself; the command waits until PopFront takes it.
 */
#include "entity_processing/test_commands.h"

#include "platform/utf16.h"

namespace pellicor {

void CommandQueue::QueueCommand(TestCommand command) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        commands_.push_back(std::move(command));
    }
    // Notified after the lock is released, so a woken waiter need not block on the mutex.
    queued_.notify_all();
}

std::optional<TestCommand> CommandQueue::PopFront() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (commands_.empty()) return std::nullopt;
    TestCommand front = std::move(commands_.front());
    commands_.pop_front();
    return front;
}

bool CommandQueue::Empty() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return commands_.empty();
}

std::size_t CommandQueue::Size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return commands_.size();
}

void RegisterTestCommands(CommandMap& map, CommandQueue& queue) {
    // The entries keep this pointer, so the queue must outlive them.
    CommandQueue* q = &queue;
    map[kOpenScene] = {nullptr, [q](const std::string& path) { q->QueueCommand({kOpenScene, path}); }, 1};
    for (const char* name : {kStartSync, kStopSync, kSyncLight, kSyncScenes}) {
        map[name] = {[q, name] { q->QueueCommand({name, {}}); }, nullptr, 0};
    }
}

bool ProcessCmd(const CommandMap& map, std::string_view text) {
    // The name ends at the first colon, but only when something follows it: a trailing
    // colon stays part of the name ("OpenScene:" names no command).
    std::string_view name = text;
    std::optional<std::string_view> argument;
    // Only the first colon splits: "OpenScene:C:/a" gives the argument "C:/a".
    const std::size_t colon = text.find(':');
    if (colon != std::string_view::npos && colon + 1 < text.size()) {
        name = text.substr(0, colon);
        argument = text.substr(colon + 1);
    }
    const auto entry = map.find(std::string(name));
    if (entry == map.end()) return false;
    const DccFuncWrapper& wrapper = entry->second;

    // A bare "OpenScene" also comes this way and is queued with an empty argument, while
    // "StopSync:x" is turned down by its kind 0.
    if (argument || wrapper.kind == 1) {
        if (wrapper.kind != 1 || !wrapper.withArgument) return false;
        wrapper.withArgument(SystemTextToUtf8(argument.value_or(std::string_view{})));
        return true;
    }
    if (!wrapper.withoutArgument) return false;
    wrapper.withoutArgument();
    return true;
}

std::string SystemTextToUtf8(std::string_view text) {
    return platform::Utf16ToUtf8(platform::Utf8ToUtf16(text));
}

}  // namespace pellicor
