-- Demo channels: varied names (for the dashboard's tags), statuses, models and groups, each
-- pointing at a behaviour of the demo's upstream (tools/demo_upstream.cpp), whose address
-- scripts/run-demo.sh sets in @upstream before this runs. Of the channels of status 1, most answer
-- and six fail in six ways: fewer than half, or the sweeps' safety valve would hold every disable.
-- Every model of a failing channel is served by a channel that answers, so that none is kept as
-- the last channel of its model.
INSERT INTO `channels`
  (`type`, `key`, `test_model`, `status`, `name`, `created_time`, `test_time`, `response_time`,
   `base_url`, `models`, `group`, `priority`)
VALUES
  -- Channels that answer.
  (1, 'sk-demo-qaf-pro', NULL, 1, 'qaf-pro-主线', UNIX_TIMESTAMP() - 864000, 0, 0, CONCAT(@upstream, '/fast'), 'gpt-4o,gpt-4o-mini,gpt-4-32k', 'default', 10),
  (1, 'sk-demo-kje', 'gpt-4o-mini', 1, 'kje-备用', UNIX_TIMESTAMP() - 800000, 0, 0, CONCAT(@upstream, '/slow/'), 'gpt-4o-mini', 'default', 0),
  (1, 'sk-demo-qj', 'gpt-4o', 1, 'qj-gpt4', UNIX_TIMESTAMP() - 600000, 0, 0, CONCAT(@upstream, '/stream-fast'), 'gpt-4o', 'default', 0),
  (24, 'sk-demo-xv', NULL, 1, 'xv-gemini', UNIX_TIMESTAMP() - 500000, 0, 0, CONCAT(@upstream, '/stream-slow'), 'gemini-1.5-pro', 'default', 0),
  (1, 'sk-demo-kvoa', NULL, 1, 'kvoa-east', UNIX_TIMESTAMP() - 400000, 0, 0, CONCAT(@upstream, '/slow-first-token'), 'gpt-4o-mini,gpt-4o', 'default', 0),
  (1, 'sk-demo-product', NULL, 1, 'MyProduct', UNIX_TIMESTAMP() - 200000, 0, 0, CONCAT(@upstream, '/flaky'), 'gpt-3.5-turbo', 'default', 0),
  (14, 'sk-demo-fyx-pro', NULL, 1, 'fyx-pro-claude', UNIX_TIMESTAMP() - 150000, 0, 0, CONCAT(@upstream, '/stream-fast'), 'claude-3-5-sonnet,claude-3-haiku', 'vip', 5),
  (1, 'sk-demo-team-gpt', NULL, 1, 'team-gpt4o', UNIX_TIMESTAMP() - 120000, 0, 0, CONCAT(@upstream, '/fast'), 'gpt-4o,gpt-4o-mini', 'vip', 0),
  (1, 'sk-demo-local', NULL, 1, '本地测试 <beta>', UNIX_TIMESTAMP() - 1000, 0, 0, CONCAT(@upstream, '/fast'), 'gpt-4o-mini', 'default', 0),
  -- Channels that fail, each its own way (see the failure classes in the heartbeat tooltips).
  (1, 'sk-demo-kje-revoked', NULL, 1, 'kje-密钥失效', UNIX_TIMESTAMP() - 90000, 0, 0, CONCAT(@upstream, '/invalid-key'), 'gpt-4o-mini', 'default', 0),
  (1, 'sk-demo-qaf-quota', NULL, 1, 'qaf-余额耗尽', UNIX_TIMESTAMP() - 80000, 0, 0, CONCAT(@upstream, '/no-quota'), 'gpt-4o', 'default', 0),
  (14, 'sk-demo-fyx-limit', NULL, 1, 'fyx-限流', UNIX_TIMESTAMP() - 70000, 0, 0, CONCAT(@upstream, '/rate-limited'), 'claude-3-haiku', 'vip', 0),
  (1, 'sk-demo-qj-down', NULL, 1, 'qj-宕机', UNIX_TIMESTAMP() - 60000, 0, 0, CONCAT(@upstream, '/down'), 'gpt-4o', 'default', 0),
  (24, 'sk-demo-xv-model', 'gemini-ultra', 1, 'xv-未知模型', UNIX_TIMESTAMP() - 40000, 0, 0, CONCAT(@upstream, '/unknown-model'), 'gemini-1.5-pro', 'default', 0),
  (1, 'sk-demo-kvoa-odd', NULL, 1, 'kvoa-异常应答', UNIX_TIMESTAMP() - 30000, 0, 0, CONCAT(@upstream, '/bad-answer'), 'gpt-4o-mini', 'default', 0),
  -- Disabled by an operator (status 2, never swept) and by the relay (status 3: swept, but set
  -- back to 1 only by SWEEP_REENABLE=all, and these stay dead anyway).
  (14, 'sk-demo-fyx', NULL, 2, 'fyx-team-共享', UNIX_TIMESTAMP() - 700000, 0, 0, CONCAT(@upstream, '/fast'), ' , claude-3-5-sonnet, claude-3-haiku', 'vip', 0),
  (1, 'sk-demo-kvoe', NULL, 2, 'kvoe-west', UNIX_TIMESTAMP() - 300000, 0, 0, NULL, '', 'default', 0),
  (1, '', NULL, 2, '', UNIX_TIMESTAMP() - 50000, 0, 0, CONCAT(@upstream, '/fast'), 'gpt-4o-mini', 'default', 0),
  (1, 'sk-demo-jeq', NULL, 3, 'jeq-欧洲', UNIX_TIMESTAMP() - 650000, 0, 0, CONCAT(@upstream, '/invalid-key'), 'gpt-4-turbo', 'default', 0),
  (1, 'sk-demo-team', NULL, 3, 'team-内部', UNIX_TIMESTAMP() - 100000, 0, 0, CONCAT(@upstream, '/no-quota'), 'gpt-4o', 'default', 0);
