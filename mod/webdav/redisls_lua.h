// The Redis lock manager's scripts. Each runs in Redis as one atomic step,
// so instances sharing the store never see each other's operations half
// done. Every script takes the key prefix as KEYS[1] and the caller's time
// as ARGV[1] (nanoseconds since the Unix epoch, 20 decimal digits, so that
// times compare as strings).
//
// Keys, below the prefix:
//   lock:TOKEN  hash: root, depth ("0" or "i"), dur (seconds, "" for none),
//               owner, exp (expiry time, "" for none), held (the hold that
//               holds it, ""), holder (that hold's process), lease (the
//               process that made a temporary lock, "")
//   roots       hash: root -> token
//   order       sorted set of the roots, all at score 0: in byte order, so
//               the roots below one are a range
//   infinity    set of the roots of depth-infinity locks
//   expiry      sorted set at score 0 of "EXP|TOKEN" for each lock with a
//               duration that is not held: earliest expiry first
//   live:ID     present while process ID is alive (it renews it)
#pragma once

#include <string_view>

namespace webdav::redislua {

// Definitions every script starts with.
inline constexpr std::string_view kPrelude = R"lua(
local P = KEYS[1]
local now = ARGV[1]
local ROOTS, ORDER, INFINITY, EXPIRY = P .. 'roots', P .. 'order', P .. 'infinity', P .. 'expiry'

local function lockKey(t) return P .. 'lock:' .. t end
local function alive(id) return redis.call('EXISTS', P .. 'live:' .. id) == 1 end

-- Removes lock t (root r, expiry e) from every index.
local function erase(t, r, e)
  redis.call('DEL', lockKey(t))
  if redis.call('HGET', ROOTS, r) == t then
    redis.call('HDEL', ROOTS, r)
    redis.call('ZREM', ORDER, r)
    redis.call('SREM', INFINITY, r)
  end
  if e ~= '' then redis.call('ZREM', EXPIRY, e .. '|' .. t) end
end

-- Ends every unheld lock whose expiry time has come, earliest first.
local function purge()
  while true do
    local due = redis.call('ZRANGEBYLEX', EXPIRY, '-', '[' .. now .. '|\255', 'LIMIT', 0, 100)
    if #due == 0 then return end
    for _, m in ipairs(due) do
      local t = string.sub(m, 22)
      local f = redis.call('HMGET', lockKey(t), 'root', 'exp')
      if f[1] then erase(t, f[1], f[2] or '') end
      redis.call('ZREM', EXPIRY, m)
    end
  end
end

-- Lock t as it stands now, or nil. A temporary lock whose process is gone
-- ends; a hold whose process is gone is let go, and the lock then ends if
-- its time has come.
local function get(t)
  local f = redis.call('HMGET', lockKey(t), 'root', 'depth', 'dur', 'owner', 'exp', 'held',
                       'holder', 'lease')
  if not f[1] then return nil end
  local l = {t = t, root = f[1], depth = f[2] or '0', dur = f[3] or '', owner = f[4] or '',
             exp = f[5] or '', held = f[6] or '', holder = f[7] or '', lease = f[8] or ''}
  if l.lease ~= '' and not alive(l.lease) then
    erase(t, l.root, l.exp)
    return nil
  end
  if l.held ~= '' and not alive(l.holder) then
    redis.call('HSET', lockKey(t), 'held', '', 'holder', '')
    l.held = ''
    if l.exp ~= '' then redis.call('ZADD', EXPIRY, 0, l.exp .. '|' .. t) end
  end
  if l.held == '' and l.exp ~= '' and l.exp <= now then
    erase(t, l.root, l.exp)
    return nil
  end
  return l
end

-- The lock whose root is r, as it stands now, or nil.
local function at(r)
  local t = redis.call('HGET', ROOTS, r)
  if not t then return nil end
  local l = get(t)
  if not l and redis.call('HGET', ROOTS, r) == t then
    -- The index named a lock that is not there any more.
    redis.call('HDEL', ROOTS, r)
    redis.call('ZREM', ORDER, r)
    redis.call('SREM', INFINITY, r)
  end
  return l
end
)lua";

// ARGV: now, token, root, depth, duration, owner, expiry, lease, lease ms.
// "locked" on a conflict, "taken" when the token is in use, else "ok".
inline constexpr std::string_view kCreate = R"lua(
local t, root, depth, dur, owner, exp, lease = ARGV[2], ARGV[3], ARGV[4], ARGV[5], ARGV[6],
                                               ARGV[7], ARGV[8]

-- Whether a lock on root with depth would meet one in force: (1) on the
-- same root, (2) for depth infinity, on a root below, (3) with depth
-- infinity, on a proper ancestor.
local function conflicts()
  if at(root) then return true end
  if depth == 'i' then
    local lo, hi = '[' .. root .. '/', '(' .. root .. '0'
    if root == '/' then lo, hi = '-', '+' end
    while true do
      local below = redis.call('ZRANGEBYLEX', ORDER, lo, hi, 'LIMIT', 0, 32)
      if #below == 0 then break end
      for _, r in ipairs(below) do
        if at(r) then return true end
      end
      lo = '(' .. below[#below]
    end
  end
  local p = root
  while p ~= '/' do
    p = string.match(p, '^(.*)/')
    if p == '' then p = '/' end
    if redis.call('SISMEMBER', INFINITY, p) == 1 then
      local l = at(p)
      if l and l.depth == 'i' then return true end
    end
  end
  return false
end

purge()
if conflicts() then return 'locked' end
if redis.call('EXISTS', lockKey(t)) == 1 then return 'taken' end
if lease ~= '' then redis.call('SET', P .. 'live:' .. lease, '1', 'PX', ARGV[9]) end
redis.call('HSET', lockKey(t), 'root', root, 'depth', depth, 'dur', dur, 'owner', owner,
           'exp', exp, 'held', '', 'holder', '', 'lease', lease)
redis.call('HSET', ROOTS, root, t)
redis.call('ZADD', ORDER, 0, root)
if depth == 'i' then redis.call('SADD', INFINITY, root) end
if exp ~= '' then redis.call('ZADD', EXPIRY, 0, exp .. '|' .. t) end
return 'ok'
)lua";

// ARGV: now, token, duration, expiry. {"ok", root, depth, duration, owner},
// {"nosuch"} or {"locked"} (held).
inline constexpr std::string_view kRefresh = R"lua(
purge()
local l = get(ARGV[2])
if not l then return {'nosuch'} end
if l.held ~= '' then return {'locked'} end
if l.exp ~= '' then redis.call('ZREM', EXPIRY, l.exp .. '|' .. l.t) end
redis.call('HSET', lockKey(l.t), 'dur', ARGV[3], 'exp', ARGV[4])
if ARGV[4] ~= '' then redis.call('ZADD', EXPIRY, 0, ARGV[4] .. '|' .. l.t) end
return {'ok', l.root, l.depth, ARGV[3], l.owner}
)lua";

// ARGV: now, token. "ok", "nosuch" or "locked" (held).
inline constexpr std::string_view kUnlock = R"lua(
purge()
local l = get(ARGV[2])
if not l then return 'nosuch' end
if l.held ~= '' then return 'locked' end
erase(l.t, l.root, l.exp)
return 'ok'
)lua";

// ARGV: now, hold, holder, lease ms, count of names (0 to 2), the names,
// then the tokens to try in order. {"ok", tokens held...} or {"locked"}.
inline constexpr std::string_view kConfirm = R"lua(
local n = tonumber(ARGV[5])
local names, tokens = {}, {}
for i = 1, n do names[i] = ARGV[5 + i] end
for i = 6 + n, #ARGV do tokens[#tokens + 1] = ARGV[i] end

local function covers(l, name)
  if name == l.root then return true end
  if l.depth ~= 'i' then return false end
  if l.root == '/' then return true end
  return #name > #l.root and string.sub(name, 1, #l.root + 1) == l.root .. '/'
end

purge()
local found = {}
for _, name in ipairs(names) do
  local hit = nil
  for _, t in ipairs(tokens) do
    local l = get(t)
    if l and l.held == '' and covers(l, name) then
      hit = l
      break
    end
  end
  if not hit then return {'locked'} end
  if #found == 0 or found[1].t ~= hit.t then found[#found + 1] = hit end
end
local held = {'ok'}
if #found > 0 then redis.call('SET', P .. 'live:' .. ARGV[3], '1', 'PX', ARGV[4]) end
for _, l in ipairs(found) do
  redis.call('HSET', lockKey(l.t), 'held', ARGV[2], 'holder', ARGV[3])
  if l.exp ~= '' then redis.call('ZREM', EXPIRY, l.exp .. '|' .. l.t) end
  held[#held + 1] = l.t
end
return held
)lua";

// ARGV: now, hold, then the tokens it may hold. Lets go of those that hold
// holds; their expiry counts again, so a lock whose time passed meanwhile
// ends at the next operation. "ok".
inline constexpr std::string_view kRelease = R"lua(
for i = 3, #ARGV do
  local t = ARGV[i]
  local f = redis.call('HMGET', lockKey(t), 'held', 'exp')
  if f[1] == ARGV[2] then
    redis.call('HSET', lockKey(t), 'held', '', 'holder', '')
    if f[2] and f[2] ~= '' then redis.call('ZADD', EXPIRY, 0, f[2] .. '|' .. t) end
  end
end
return 'ok'
)lua";

}  // namespace webdav::redislua
