-- An example JSON migration: what a revision does when a record stored in a JSON column changes
-- shape. Here the field "subject" of the stored SendEmailTaskInputsV1 records becomes "title", in
-- both tables of tasks (the snapshots and their latest rows). Each dialect's revision file holds its
-- own half; rows of other types and rows already migrated are left alone.

-- In <id>.sqlite.sql:
UPDATE task SET input_data = json_set(json_remove(input_data, '$.subject'), '$.title', json_extract(input_data, '$.subject'))
WHERE json_extract(input_data, '$.object_type') = 'SendEmailTaskInputsV1' AND json_type(input_data, '$.subject') IS NOT NULL;
UPDATE task_latest SET input_data = json_set(json_remove(input_data, '$.subject'), '$.title', json_extract(input_data, '$.subject'))
WHERE json_extract(input_data, '$.object_type') = 'SendEmailTaskInputsV1' AND json_type(input_data, '$.subject') IS NOT NULL;

-- In <id>.postgresql.sql:
UPDATE task SET input_data = ((input_data::jsonb - 'subject') || jsonb_build_object('title', input_data::jsonb -> 'subject'))::json
WHERE input_data->>'object_type' = 'SendEmailTaskInputsV1' AND input_data::jsonb -> 'subject' IS NOT NULL;
UPDATE task_latest SET input_data = ((input_data::jsonb - 'subject') || jsonb_build_object('title', input_data::jsonb -> 'subject'))::json
WHERE input_data->>'object_type' = 'SendEmailTaskInputsV1' AND input_data::jsonb -> 'subject' IS NOT NULL;
