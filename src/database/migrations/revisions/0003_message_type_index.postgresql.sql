-- Revision: 0003_message_type_index
-- Follows: 0002_lookup_indexes

CREATE INDEX ix_saved_agent_message_object_type ON saved_agent_message ((message->>'object_type'), task_id, created_at, insertion_sequence);
