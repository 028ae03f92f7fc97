-- Revision: 0001_initial
-- Follows: <base>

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
