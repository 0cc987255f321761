#pragma once

// The done area: the last MAX_RECORDS (30) finished runs, kept in the SQLite file
// "source_area_done.db" (data folder + "db"), each with the input text, the narration-ready text
// that was spoken and the paths of the run's trace, final audio and video prompts.
//
// Table source_area_done:
//   no                      INTEGER PRIMARY KEY AUTOINCREMENT
//   title                   TEXT NOT NULL                     make_source_title(input text)
//   type                    TEXT NOT NULL DEFAULT 'text'      "run" for finished runs
//   content                 TEXT NOT NULL DEFAULT ''          the run's input text
//   content_khmer_tts_ready TEXT NOT NULL DEFAULT ''          the text that was spoken
//   source_path             TEXT NOT NULL DEFAULT 'manual'    "text_area" for runs
//   trace_path, final_path, prompt_flow_veo_path, prompt_comfy_ui_path
//                           TEXT NOT NULL DEFAULT ''
//   created_at              TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
//
// Construction creates the folder and the table and adds the two prompt-path columns to files
// made before they existed. Connections, transactions, errors and threads: as in
// source_record_repository.h.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillsong/common/json.h"
#include "quillsong/infrastructure/repositories/source_record_repository.h"

namespace quillsong {

// What a new done entry holds; every text is trimmed when stored.
struct SourceDoneInput {
    std::string text;
    std::string record_type = "text";
    std::string content_khmer_tts_ready;
    std::string source_path = "manual";
    std::string trace_path;
    std::string final_path;
    std::string prompt_flow_veo_path;
    std::string prompt_comfy_ui_path;
};

// One entry of the done area, all eleven columns.
struct SourceDoneRecord {
    std::int64_t no = 0;
    std::string title;
    std::string type;
    std::string content;
    std::string content_khmer_tts_ready;
    std::string source_path;
    std::string trace_path;
    std::string final_path;
    std::string prompt_flow_veo_path;
    std::string prompt_comfy_ui_path;
    std::string created_at;
};

Json to_json(const SourceDoneRecord& record);

class SourceDoneRepository {
  public:
    static constexpr int MAX_RECORDS = 30;
    static constexpr const char* kFileName = "source_area_done.db";

    // Without a path: user_data::db_dir() + "source_area_done.db", resolved now.
    explicit SourceDoneRepository(std::optional<std::filesystem::path> db_path = std::nullopt);

    const std::filesystem::path& db_path() const { return db_path_; }

    // Stores the entry and returns its new number (0 if the database reports none). Empty type
    // and source path read as "text" and "manual". When the area is full, the lowest-numbered
    // entry goes first, in the same transaction.
    std::int64_t add_record(const SourceDoneInput& input);
    // Newest first, at most max(1, limit) entries.
    std::vector<SourceSummary> list_recent(int limit = 30) const;
    std::optional<SourceDoneRecord> get_record(std::int64_t record_no) const;
    // Replaces title and content of one entry; the other columns stay. A missing number is no
    // error.
    void update_content(std::int64_t record_no, std::string_view text);
    void delete_record(std::int64_t record_no);

  private:
    std::filesystem::path db_path_;
};

}  // namespace quillsong
