// Project folder files and crash-safe writes.
//
// Every file is written to a fresh ".NAME.tmp-*" file in its own folder,
// flushed, closed and renamed over the target, so a reader sees the old
// content or the new, never a mix; the temporary file is gone on every path
// out of a writer.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "model/model.hpp"

namespace tavrel::store {

inline constexpr std::string_view ProjectFile = "project.json";
inline constexpr std::string_view ScriptFile = "script.json";
inline constexpr std::string_view ClipsFile = "clips.json";
inline constexpr std::string_view WorkflowFile = "workflow.json";
inline constexpr std::string_view CommitFile = ".commit.json";
inline constexpr std::string_view AudioFile = "audio.wav";

// Caps of the bounded reader (fs::readRegularFile) for files another user
// sharing the folder may have put in place. A twelve-hour recording's
// script, clips and journal are a few MiB each; decoding a file of the cap
// takes some hundreds of MiB of memory, not gigabytes.
inline constexpr size_t kMaxProjectFileBytes = size_t(64) << 20;
// The last-project pointer holds one path.
inline constexpr size_t kMaxPointerBytes = size_t(1) << 20;

// Writes already-encoded JSON (the outcome of an encoder) to `path`.
Result<void> atomicWriteEncoded(const std::string& path, Result<std::string> encoded);

// Encodes `value` with `encode` (value -> Result<std::string>) and writes
// it atomically. Logs "store: wrote" with the path and byte count.
template <class T, class Encode>
Result<void> atomicWriteJSONWith(const std::string& path, const T& value, Encode&& encode) {
  return atomicWriteEncoded(path, encode(value));
}

// atomicWriteJSONWith with the JSON encoder.
template <class T>
Result<void> atomicWriteJSON(const std::string& path, const T& value) {
  return atomicWriteJSONWith(path, value, [](const T& v) { return json::Marshal(v); });
}

// Raw bytes, with unprefixed messages for the caller to wrap; logs nothing.
Result<void> atomicWriteBytes(const std::string& path, std::string_view bytes);

// Clears what describes a job in flight (automatic flag, mode, phase, run,
// job, stage, draft); flags, identities, error and clip index stay.
void clearJobFields(model::WorkflowState& w);

// The workflow as "workflow.json" records it: no job in flight, no error.
model::WorkflowState sanitizedWorkflow(model::WorkflowState w);

// Drops script and clips and restarts from the idle workflow, keeping the
// revision: the source they were made from has changed.
void discardResults(model::StateSnapshot& s);

// A clip stored as "rendering" belongs to a render that never ended (the
// program was killed, or its last save failed). The render only ever
// replaces the clip's file by a checked one, so the clip returns to what it
// was: "done" when it has a rendered file that exists, else "pending".
// Other statuses are kept.
void settleInterrupted(model::Clip& clip);

// Writes project, script, clips and sanitised workflow into `dir`, in that
// order, stopping at the first failure. An empty `dir` writes nothing.
Result<void> writeSnapshot(const std::string& dir, const model::StateSnapshot& snapshot);

// Lenient read: a missing file is std::nullopt (no error); read failures
// (also anything but a regular file of at most kMaxProjectFileBytes,
// refused without blocking) are "store: reading %s: %w", decode failures
// "store: decoding %s: %w".
Result<std::optional<std::string>> readFileIfExists(const std::string& path);
template <class T>
Result<std::optional<T>> readJSONFile(const std::string& path) {
  auto text = TRY(readFileIfExists(path));
  if (!text) return std::optional<T>();
  auto v = json::Unmarshal<T>(*text);
  if (!v) return Fail(errors::Wrapf(v.error(), "store: decoding {}: %w", path));
  return std::optional<T>(std::move(*v));
}

// Strict reader of a "project.json" chosen by the user.
Result<model::ProjectData> readManifest(const std::string& path);

// True for an empty path when `allowEmpty`, or an absolute path without NUL.
bool validManifestPath(std::string_view path, bool allowEmpty);

// Last-project pointer under `configDir`/tavrel/last_project. With an empty
// configDir every operation succeeds without effect.
std::string pointerPath(const std::string& configDir);
Result<void> writePointer(const std::string& configDir, std::string_view dir);
Result<void> clearPointer(const std::string& configDir);
// The pointer's content as stored: nullopt when there is none (or no
// configDir); "store: reading last-project pointer: %w" otherwise.
Result<std::optional<std::string>> readPointer(const std::string& configDir);

}  // namespace tavrel::store
