#include "database/migrations/revisions.hpp"

namespace drovanel::database {
namespace {

// The first schema: the snapshot tables with their `_latest` twins (user settings, projects,
// tasks) and the single tables of saved messages and notifications. Saved messages keep an
// insertion sequence so that messages of one task read back in the order they were stored even
// when their times tie. Texts of revisions never change once released.
constexpr std::string_view kInitialSqlite = R"(
CREATE TABLE user_settings (
    snapshot_id VARCHAR NOT NULL,
    created_at DATETIME NOT NULL,
    object_id VARCHAR NOT NULL,
    user_reference VARCHAR NOT NULL,
    is_usage_data_enabled INTEGER NOT NULL,
    allowed_product_logging VARCHAR NOT NULL,
    CONSTRAINT pk_user_settings PRIMARY KEY (snapshot_id)
);
CREATE TABLE user_settings_latest (
    created_at DATETIME NOT NULL,
    object_id VARCHAR NOT NULL,
    user_reference VARCHAR NOT NULL,
    is_usage_data_enabled INTEGER NOT NULL,
    allowed_product_logging VARCHAR NOT NULL,
    CONSTRAINT pk_user_settings_latest PRIMARY KEY (object_id),
    CONSTRAINT unique_user_reference UNIQUE (user_reference)
);
CREATE TABLE project (
    snapshot_id VARCHAR NOT NULL,
    created_at DATETIME NOT NULL,
    object_id VARCHAR NOT NULL,
    organization_reference VARCHAR NOT NULL,
    name VARCHAR NOT NULL,
    user_git_repo_url VARCHAR,
    our_git_repo_url VARCHAR,
    is_loggable INTEGER NOT NULL,
    is_path_accessible INTEGER NOT NULL,
    is_deleted INTEGER NOT NULL,
    default_system_prompt VARCHAR,
    CONSTRAINT pk_project PRIMARY KEY (snapshot_id)
);
CREATE TABLE project_latest (
    created_at DATETIME NOT NULL,
    object_id VARCHAR NOT NULL,
    organization_reference VARCHAR NOT NULL,
    name VARCHAR NOT NULL,
    user_git_repo_url VARCHAR,
    our_git_repo_url VARCHAR,
    is_loggable INTEGER NOT NULL,
    is_path_accessible INTEGER NOT NULL,
    is_deleted INTEGER NOT NULL,
    default_system_prompt VARCHAR,
    CONSTRAINT pk_project_latest PRIMARY KEY (object_id)
);
CREATE TABLE task (
    snapshot_id VARCHAR NOT NULL,
    created_at DATETIME NOT NULL,
    object_id VARCHAR NOT NULL,
    organization_reference VARCHAR NOT NULL,
    user_reference VARCHAR NOT NULL,
    project_id VARCHAR NOT NULL,
    parent_task_id VARCHAR,
    input_data JSON NOT NULL,
    max_seconds FLOAT,
    current_state JSON,
    outcome VARCHAR NOT NULL,
    error JSON,
    is_archived INTEGER NOT NULL,
    is_archiving INTEGER NOT NULL,
    is_deleted INTEGER NOT NULL,
    is_deleting INTEGER NOT NULL,
    CONSTRAINT pk_task PRIMARY KEY (snapshot_id)
);
CREATE TABLE task_latest (
    created_at DATETIME NOT NULL,
    object_id VARCHAR NOT NULL,
    organization_reference VARCHAR NOT NULL,
    user_reference VARCHAR NOT NULL,
    project_id VARCHAR NOT NULL,
    parent_task_id VARCHAR,
    input_data JSON NOT NULL,
    max_seconds FLOAT,
    current_state JSON,
    outcome VARCHAR NOT NULL,
    error JSON,
    is_archived INTEGER NOT NULL,
    is_archiving INTEGER NOT NULL,
    is_deleted INTEGER NOT NULL,
    is_deleting INTEGER NOT NULL,
    CONSTRAINT pk_task_latest PRIMARY KEY (object_id),
    CONSTRAINT foreign_key_project_id FOREIGN KEY(project_id) REFERENCES project_latest (object_id),
    CONSTRAINT foreign_key_parent_task_id FOREIGN KEY(parent_task_id) REFERENCES task_latest (object_id)
);
CREATE TABLE saved_agent_message (
    snapshot_id VARCHAR NOT NULL,
    created_at DATETIME NOT NULL,
    object_id VARCHAR NOT NULL,
    task_id VARCHAR NOT NULL,
    message JSON NOT NULL,
    source VARCHAR NOT NULL,
    is_partial INTEGER NOT NULL,
    insertion_sequence INTEGER,
    CONSTRAINT pk_saved_agent_message PRIMARY KEY (snapshot_id),
    CONSTRAINT foreign_key_task_id FOREIGN KEY(task_id) REFERENCES task_latest (object_id)
);
CREATE TABLE notification (
    snapshot_id VARCHAR NOT NULL,
    created_at DATETIME NOT NULL,
    object_id VARCHAR NOT NULL,
    user_reference VARCHAR NOT NULL,
    message VARCHAR NOT NULL,
    importance VARCHAR NOT NULL,
    task_id VARCHAR,
    url VARCHAR,
    CONSTRAINT pk_notification PRIMARY KEY (snapshot_id),
    CONSTRAINT foreign_key_task_id FOREIGN KEY(task_id) REFERENCES task_latest (object_id)
);
)";

constexpr std::string_view kInitialPostgresql = R"(
CREATE TABLE user_settings (
    snapshot_id VARCHAR NOT NULL,
    created_at TIMESTAMP WITH TIME ZONE NOT NULL,
    object_id VARCHAR NOT NULL,
    user_reference VARCHAR NOT NULL,
    is_usage_data_enabled INTEGER NOT NULL,
    allowed_product_logging VARCHAR NOT NULL,
    CONSTRAINT pk_user_settings PRIMARY KEY (snapshot_id)
);
CREATE TABLE user_settings_latest (
    created_at TIMESTAMP WITH TIME ZONE NOT NULL,
    object_id VARCHAR NOT NULL,
    user_reference VARCHAR NOT NULL,
    is_usage_data_enabled INTEGER NOT NULL,
    allowed_product_logging VARCHAR NOT NULL,
    CONSTRAINT pk_user_settings_latest PRIMARY KEY (object_id),
    CONSTRAINT unique_user_reference UNIQUE (user_reference)
);
CREATE TABLE project (
    snapshot_id VARCHAR NOT NULL,
    created_at TIMESTAMP WITH TIME ZONE NOT NULL,
    object_id VARCHAR NOT NULL,
    organization_reference VARCHAR NOT NULL,
    name VARCHAR NOT NULL,
    user_git_repo_url VARCHAR,
    our_git_repo_url VARCHAR,
    is_loggable INTEGER NOT NULL,
    is_path_accessible INTEGER NOT NULL,
    is_deleted INTEGER NOT NULL,
    default_system_prompt VARCHAR,
    CONSTRAINT pk_project PRIMARY KEY (snapshot_id)
);
CREATE TABLE project_latest (
    created_at TIMESTAMP WITH TIME ZONE NOT NULL,
    object_id VARCHAR NOT NULL,
    organization_reference VARCHAR NOT NULL,
    name VARCHAR NOT NULL,
    user_git_repo_url VARCHAR,
    our_git_repo_url VARCHAR,
    is_loggable INTEGER NOT NULL,
    is_path_accessible INTEGER NOT NULL,
    is_deleted INTEGER NOT NULL,
    default_system_prompt VARCHAR,
    CONSTRAINT pk_project_latest PRIMARY KEY (object_id)
);
CREATE TABLE task (
    snapshot_id VARCHAR NOT NULL,
    created_at TIMESTAMP WITH TIME ZONE NOT NULL,
    object_id VARCHAR NOT NULL,
    organization_reference VARCHAR NOT NULL,
    user_reference VARCHAR NOT NULL,
    project_id VARCHAR NOT NULL,
    parent_task_id VARCHAR,
    input_data JSON NOT NULL,
    max_seconds FLOAT,
    current_state JSON,
    outcome VARCHAR NOT NULL,
    error JSON,
    is_archived INTEGER NOT NULL,
    is_archiving INTEGER NOT NULL,
    is_deleted INTEGER NOT NULL,
    is_deleting INTEGER NOT NULL,
    CONSTRAINT pk_task PRIMARY KEY (snapshot_id)
);
CREATE TABLE task_latest (
    created_at TIMESTAMP WITH TIME ZONE NOT NULL,
    object_id VARCHAR NOT NULL,
    organization_reference VARCHAR NOT NULL,
    user_reference VARCHAR NOT NULL,
    project_id VARCHAR NOT NULL,
    parent_task_id VARCHAR,
    input_data JSON NOT NULL,
    max_seconds FLOAT,
    current_state JSON,
    outcome VARCHAR NOT NULL,
    error JSON,
    is_archived INTEGER NOT NULL,
    is_archiving INTEGER NOT NULL,
    is_deleted INTEGER NOT NULL,
    is_deleting INTEGER NOT NULL,
    CONSTRAINT pk_task_latest PRIMARY KEY (object_id),
    CONSTRAINT foreign_key_project_id FOREIGN KEY(project_id) REFERENCES project_latest (object_id),
    CONSTRAINT foreign_key_parent_task_id FOREIGN KEY(parent_task_id) REFERENCES task_latest (object_id)
);
CREATE TABLE saved_agent_message (
    snapshot_id VARCHAR NOT NULL,
    created_at TIMESTAMP WITH TIME ZONE NOT NULL,
    object_id VARCHAR NOT NULL,
    task_id VARCHAR NOT NULL,
    message JSON NOT NULL,
    source VARCHAR NOT NULL,
    is_partial INTEGER NOT NULL,
    insertion_sequence BIGINT GENERATED ALWAYS AS IDENTITY,
    CONSTRAINT pk_saved_agent_message PRIMARY KEY (snapshot_id),
    CONSTRAINT foreign_key_task_id FOREIGN KEY(task_id) REFERENCES task_latest (object_id)
);
CREATE TABLE notification (
    snapshot_id VARCHAR NOT NULL,
    created_at TIMESTAMP WITH TIME ZONE NOT NULL,
    object_id VARCHAR NOT NULL,
    user_reference VARCHAR NOT NULL,
    message VARCHAR NOT NULL,
    importance VARCHAR NOT NULL,
    task_id VARCHAR,
    url VARCHAR,
    CONSTRAINT pk_notification PRIMARY KEY (snapshot_id),
    CONSTRAINT foreign_key_task_id FOREIGN KEY(task_id) REFERENCES task_latest (object_id)
);
)";

// The lookups the services make by task, project and user: without them every read of one task's
// messages scanned the whole message table. The same text in both dialects.
constexpr std::string_view kLookupIndexes = R"(
CREATE INDEX ix_saved_agent_message_task_id ON saved_agent_message (task_id, created_at, insertion_sequence);
CREATE INDEX ix_task_latest_project_id ON task_latest (project_id, is_archived);
CREATE INDEX ix_task_latest_user_reference ON task_latest (user_reference);
)";

// The periodic image clean-up reads the snapshot records of every task by their message type: without
// an index on the type, each run parsed every stored message. The expression is the one the query
// filters on, word for word, so that each database matches it to the index.
constexpr std::string_view kMessageTypeIndexSqlite = R"(
CREATE INDEX ix_saved_agent_message_object_type ON saved_agent_message (json_extract(message, '$.object_type'), task_id, created_at, insertion_sequence);
)";
constexpr std::string_view kMessageTypeIndexPostgresql = R"(
CREATE INDEX ix_saved_agent_message_object_type ON saved_agent_message ((message->>'object_type'), task_id, created_at, insertion_sequence);
)";

constexpr Revision kRevisions[] = {
    {.id = "0001_initial",
     .down_revision = "",
     .sqlite_script = kInitialSqlite,
     .postgresql_script = kInitialPostgresql},
    {.id = "0002_lookup_indexes",
     .down_revision = "0001_initial",
     .sqlite_script = kLookupIndexes,
     .postgresql_script = kLookupIndexes},
    {.id = "0003_message_type_index",
     .down_revision = "0002_lookup_indexes",
     .sqlite_script = kMessageTypeIndexSqlite,
     .postgresql_script = kMessageTypeIndexPostgresql},
};

}  // namespace

std::span<const Revision> migration_revisions() {
    return kRevisions;
}

}  // namespace drovanel::database
