// The per-user configuration file: location, defaults, merge on load, atomic save.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "core/wire_json.hpp"

namespace talviq::user_config {

std::filesystem::path config_dir();
std::filesystem::path config_path();

// A fresh copy of the defaults, with the deployment's token and secret.
Json defaults();

// Members of `overlay` replace or join those of `base`; objects found in both merge.
Json deep_merge(Json base, const Json& overlay);

// Never fails: a missing file gives the defaults; so does one that cannot be read, is no
// JSON or no JSON object, with a warning that names it and says why.
Json load();

// Writes the record to config.tmp (owner-only), flushes it to disk and renames it onto
// config.json. A config.json that load() could not use is first kept beside as
// config.json.bad (or config.json.bad.1, .2, ... when that is taken). Returns the path of
// config.json; throws std::runtime_error on any failure, and when the old file cannot be kept.
std::filesystem::path save(const Json& record);

// load, change, save under one hold of the lock, so that overlapping updates cannot drop
// each other's change. `change` returns whether there is anything to save. Returns the record.
Json update(const std::function<bool(Json&)>& change);

Json update_switchbot(std::string_view token, std::string_view secret, std::string_view device_id,
                      bool enabled, std::optional<double> poll_interval_sec = std::nullopt);

}  // namespace talviq::user_config
