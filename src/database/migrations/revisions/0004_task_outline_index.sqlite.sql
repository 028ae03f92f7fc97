-- Revision: 0004_task_outline_index
-- Follows: 0003_message_type_index

CREATE INDEX ix_task_latest_outline ON task_latest (project_id, is_archived, is_deleted, created_at, object_id, organization_reference, user_reference, parent_task_id, max_seconds, outcome, is_archiving, is_deleting, json_extract(input_data, '$.object_type'), json_extract(current_state, '$.object_type'), json_extract(input_data, '$.system_prompt'), json_extract(input_data, '$.initial_branch'), json_extract(current_state, '$.title'), json_extract(current_state, '$.branch_name'));
DROP INDEX ix_task_latest_project_id;
