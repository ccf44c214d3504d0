// Run events: one record a line in "events.jsonl" of a run directory, of a
// task's runs folder (no run id) or of "{runs_dir}/system". Nothing is
// reported: an event that cannot be written is lost and the caller goes on.
// Each line is one O_APPEND write, so concurrent writers never interleave
// inside a line; a symbolic link at the log or at its folder is not
// followed (the event is lost).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "drovemark/text_forms.hpp"

namespace drovemark {

// The one-line record {"timestamp", "task", "run_id", "event", fields...}.
std::string event_line(std::string_view timestamp, std::string_view task, std::string_view run_id,
                       std::string_view kind, const Fields& fields);

// The run notice text {"task", "run_id", "status", "timestamp", fields...}.
std::string notice_text(std::string_view task, std::string_view run_id, std::string_view kind,
                        std::string_view timestamp, const Fields& fields);

// Puts the notice under "task-run/{task}/{run id}" in the pool:
// {client} --pool {pool} put {key} {text}, 10 s; the outcome is dropped.
void emit_shmem(const std::string& client, const std::string& pool, const std::string& task,
                const std::string& run_id, const std::string& kind, const Fields& fields = {});

void write_event(const std::filesystem::path& runs_dir, std::string_view task, std::string_view kind,
                 const std::optional<std::string>& run_id = std::nullopt, const Fields& fields = {});

}  // namespace drovemark
