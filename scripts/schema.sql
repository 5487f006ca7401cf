-- The two tables of the relay's database that the service works on, shaped like the relay's own
-- (the relay creates them; the service never does). Extra columns are ones the service ignores.
-- Run inside the target database.
CREATE TABLE IF NOT EXISTS `channels` (
  `id` bigint NOT NULL AUTO_INCREMENT,
  `type` bigint NOT NULL DEFAULT 0,
  `key` longtext NOT NULL,
  `openai_organization` longtext DEFAULT NULL,
  `test_model` longtext DEFAULT NULL,
  `status` bigint NOT NULL DEFAULT 1,
  `name` varchar(191) DEFAULT NULL,
  `weight` bigint unsigned DEFAULT 0,
  `created_time` bigint DEFAULT NULL,
  `test_time` bigint DEFAULT NULL,
  `response_time` bigint DEFAULT NULL,
  `base_url` varchar(191) DEFAULT '',
  `other` longtext DEFAULT NULL,
  `balance` double DEFAULT NULL,
  `balance_updated_time` bigint DEFAULT NULL,
  `models` longtext DEFAULT NULL,
  `group` varchar(64) DEFAULT 'default',
  `used_quota` bigint DEFAULT 0,
  `model_mapping` text DEFAULT NULL,
  `priority` bigint DEFAULT 0,
  `auto_ban` bigint DEFAULT 1,
  `tag` longtext DEFAULT NULL,
  PRIMARY KEY (`id`),
  KEY `idx_channels_name` (`name`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE IF NOT EXISTS `users` (
  `id` bigint NOT NULL AUTO_INCREMENT,
  `username` varchar(191) NOT NULL,
  `password` longtext NOT NULL,
  `display_name` varchar(191) DEFAULT NULL,
  `role` bigint DEFAULT 1,
  `status` bigint DEFAULT 1,
  `email` varchar(191) DEFAULT NULL,
  `access_token` char(32) DEFAULT NULL,
  `quota` bigint DEFAULT 0,
  `used_quota` bigint DEFAULT 0,
  `request_count` bigint DEFAULT 0,
  `group` varchar(64) DEFAULT 'default',
  `aff_code` varchar(32) DEFAULT NULL,
  `inviter_id` bigint DEFAULT NULL,
  `deleted_at` datetime(3) DEFAULT NULL,
  PRIMARY KEY (`id`),
  KEY `idx_users_username` (`username`),
  KEY `idx_users_deleted_at` (`deleted_at`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;
