-- Revision: 0002_lookup_indexes
-- Follows: 0001_initial

CREATE INDEX ix_saved_agent_message_task_id ON saved_agent_message (task_id, created_at, insertion_sequence);
CREATE INDEX ix_task_latest_project_id ON task_latest (project_id, is_archived);
CREATE INDEX ix_task_latest_user_reference ON task_latest (user_reference);
