#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace morvik {

class App;

inline constexpr std::string_view kGameImage = "SkyrimSE.exe";
inline constexpr std::string_view kSkseLoaderImage = "skse64_loader.exe";
inline constexpr std::string_view kModOrganizerImage = "ModOrganizer.exe";

// How long after a start the game counts as busy before it shows in the process list.
inline constexpr long long kStartGuardMs = 30'000;

enum class ProcessState { running, absent, unknown };

// What the system's list says about `image`; unknown when the list cannot be read (logged once
// per run).
[[nodiscard]] ProcessState process_state(App& app, std::string_view image);

// Whether a program named `image` runs, never failing: a list that cannot be read counts as not
// running. For what is shown (does the game run?), not for guards.
[[nodiscard]] bool process_running(App& app, std::string_view image);

// The guard's form: a list that cannot be read counts as running, so files the program may hold
// open are left alone.
[[nodiscard]] bool process_may_run(App& app, std::string_view image);

// Marks a game start made now: the game counts as busy for the next 30 s even before it shows
// in the process list.
void remember_game_start(App& app);

// Whether a game start was made less than 30 s ago (on the monotonic clock).
[[nodiscard]] bool started_recently(App& app);

// Whether the game or its loader runs, or a start was made less than 30 s ago. A process list
// that cannot be read counts as busy. Finding the game running forgets the start.
[[nodiscard]] bool game_busy(App& app);

// Nothing when an update may start; else why not (the game or MO2 runs, or might: a process list
// that cannot be read counts as running).
[[nodiscard]] std::optional<std::string> check_processes_for_update(App& app);

}  // namespace morvik
