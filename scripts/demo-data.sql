-- Demo channels: varied names (for the dashboard's tags), statuses, models and base URLs.
INSERT INTO `channels`
  (`type`, `key`, `test_model`, `status`, `name`, `created_time`, `test_time`, `response_time`,
   `base_url`, `models`, `group`, `priority`)
VALUES
  (1, 'sk-demo-qaf-pro', NULL, 1, 'qaf-pro-主线', UNIX_TIMESTAMP() - 864000, 0, 0, 'https://api.qaf.example.com', 'gpt-4o,gpt-4o-mini', 'default', 10),
  (1, 'sk-demo-kje', 'gpt-4o-mini', 1, 'kje-备用', UNIX_TIMESTAMP() - 800000, 0, 0, 'https://kje.example.net/', 'gpt-4o-mini', 'default', 0),
  (14, 'sk-demo-fyx', NULL, 2, 'fyx-team-共享', UNIX_TIMESTAMP() - 700000, 0, 0, 'https://fyx.example.org', ' , claude-3-5-sonnet, claude-3-haiku', 'vip', 0),
  (1, 'sk-demo-jeq', NULL, 3, 'jeq-欧洲', UNIX_TIMESTAMP() - 650000, 0, 0, 'https://eu.jeq.example.com/v1', 'gpt-4-turbo', 'default', 0),
  (1, 'sk-demo-qj', 'gpt-4o', 1, 'qj-gpt4', UNIX_TIMESTAMP() - 600000, 0, 0, NULL, 'gpt-4o', 'default', 0),
  (24, 'sk-demo-xv', NULL, 1, 'xv-gemini', UNIX_TIMESTAMP() - 500000, 0, 0, '', 'gemini-1.5-pro', 'default', 0),
  (1, 'sk-demo-kvoa', NULL, 1, 'kvoa-east', UNIX_TIMESTAMP() - 400000, 0, 0, 'https://kvoa.example.com', 'gpt-4o-mini', 'default', 0),
  (1, 'sk-demo-kvoe', NULL, 2, 'kvoe-west', UNIX_TIMESTAMP() - 300000, 0, 0, 'https://kvoe.example.com', '', 'default', 0),
  (1, 'sk-demo-product', NULL, 1, 'MyProduct', UNIX_TIMESTAMP() - 200000, 0, 0, 'https://product.example.com', 'gpt-3.5-turbo', 'default', 0),
  (1, 'sk-demo-team', NULL, 3, 'team-内部', UNIX_TIMESTAMP() - 100000, 0, 0, 'https://team.example.com', 'gpt-4o', 'default', 0),
  (1, '', NULL, 2, '', UNIX_TIMESTAMP() - 50000, 0, 0, 'https://nameless.example.com', 'gpt-4o-mini', 'default', 0),
  (1, 'sk-demo-local', NULL, 1, '本地测试 <beta>', UNIX_TIMESTAMP() - 1000, 0, 0, 'http://127.0.0.1:9', 'gpt-4o-mini', 'default', 0);
