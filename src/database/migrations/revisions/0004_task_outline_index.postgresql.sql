-- Revision: 0004_task_outline_index
-- Follows: 0003_message_type_index

CREATE INDEX ix_task_latest_outline ON task_latest (project_id, is_archived, is_deleted, created_at);
DROP INDEX ix_task_latest_project_id;
