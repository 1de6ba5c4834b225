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
//               process whose request made it, for a temporary lock; "")
//   roots       hash: root -> token
//   order       sorted set of the roots, all at score 0: in byte order, so
//               the roots below one are a range
//   infinity    set of the roots of depth-infinity locks
//   expiry      sorted set at score 0 of "EXP|TOKEN" for each lock with a
//               duration that is not held: earliest expiry first
//   count       how many locks clients hold (temporary ones not counted)
//   live:ID     present while process ID is alive (it renews it)
#pragma once

#include <string_view>

namespace webdav::redislua {

// Definitions every script starts with.
inline constexpr std::string_view kPrelude = R"lua(
local P = KEYS[1]
local now = ARGV[1]
local ROOTS, ORDER, INFINITY = P .. 'roots', P .. 'order', P .. 'infinity'
local EXPIRY, COUNT = P .. 'expiry', P .. 'count'

local function lockKey(t) return P .. 'lock:' .. t end
local function alive(id) return redis.call('EXISTS', P .. 'live:' .. id) == 1 end

-- Removes lock t from every index; l: the lock as get read it, when it did.
local function erase(t, l)
  local root, exp, lease, depth
  if l then
    root, exp, lease, depth = l.root, l.exp, l.lease, l.depth
  else
    local f = redis.call('HMGET', lockKey(t), 'root', 'exp', 'lease', 'depth')
    if not f[1] then return end
    root, exp, lease, depth = f[1], f[2] or '', f[3] or '', f[4] or '0'
  end
  redis.call('DEL', lockKey(t))
  if redis.call('HGET', ROOTS, root) == t then
    redis.call('HDEL', ROOTS, root)
    redis.call('ZREM', ORDER, root)
    -- Only a depth-infinity lock puts its root there.
    if depth == 'i' then redis.call('SREM', INFINITY, root) end
  end
  if exp ~= '' then redis.call('ZREM', EXPIRY, exp .. '|' .. t) end
  if lease == '' then redis.call('DECR', COUNT) end
end

-- Whether any depth-infinity lock may stand: most stores have none, and
-- then no ancestor need be looked up.
local function anyInfinity() return redis.call('SCARD', INFINITY) > 0 end

-- Ends every unheld lock whose expiry time has come, earliest first.
local function purge()
  while true do
    local due = redis.call('ZRANGEBYLEX', EXPIRY, '-', '[' .. now .. '|\255', 'LIMIT', 0, 100)
    if #due == 0 then return end
    for _, m in ipairs(due) do
      erase(string.sub(m, 22))
      redis.call('ZREM', EXPIRY, m)
    end
  end
end

-- Lock t as it stands now, or nil. A temporary lock whose process is gone
-- ends; a hold whose process is gone is let go, and the lock then ends if
-- its time has come.
local function get(t)
  local f = redis.call('HMGET', lockKey(t), 'root', 'depth', 'dur', 'owner', 'exp', 'held',
                       'holder', 'lease', 'user')
  if not f[1] then return nil end
  local l = {t = t, root = f[1], depth = f[2] or '0', dur = f[3] or '', owner = f[4] or '',
             exp = f[5] or '', held = f[6] or '', holder = f[7] or '', lease = f[8] or '',
             user = f[9] or ''}
  if l.lease ~= '' and not alive(l.lease) then
    erase(t, l)
    return nil
  end
  if l.held ~= '' and not alive(l.holder) then
    redis.call('HSET', lockKey(t), 'held', '', 'holder', '')
    l.held = ''
    if l.exp ~= '' then redis.call('ZADD', EXPIRY, 0, l.exp .. '|' .. t) end
  end
  if l.held == '' and l.exp ~= '' and l.exp <= now then
    erase(t, l)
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

local function parent(p)
  p = string.match(p, '^(.*)/')
  if p == '' then return '/' end
  return p
end

-- The one lock that covers name (locks never overlap), or nil.
local function covering(name)
  local l = at(name)
  if l or not anyInfinity() then return l end
  local p = name
  while p ~= '/' do
    p = parent(p)
    if redis.call('SISMEMBER', INFINITY, p) == 1 then
      l = at(p)
      if l and l.depth == 'i' then return l end
    end
  end
  return nil
end

-- Calls fn(lock) for each lock rooted strictly below root, until fn
-- returns true; true when it did.
local function anyBelow(root, fn)
  local lo, hi = '[' .. root .. '/', '(' .. root .. '0'
  if root == '/' then lo, hi = '-', '+' end
  while true do
    local below = redis.call('ZRANGEBYLEX', ORDER, lo, hi, 'LIMIT', 0, 32)
    if #below == 0 then return false end
    for _, r in ipairs(below) do
      if r ~= root then
        local l = at(r)
        if l and fn(l) then return true end
      end
    end
    lo = '(' .. below[#below]
  end
end
)lua";

// ARGV: now, token, root, depth, duration, owner, expiry, most locks, user.
// "locked" on a conflict, "full" when clients hold the most locks allowed,
// "taken" when the token is in use, else "ok".
inline constexpr std::string_view kCreate = R"lua(
local t, root, depth, dur, owner, exp = ARGV[2], ARGV[3], ARGV[4], ARGV[5], ARGV[6], ARGV[7]

-- Whether a lock on root with depth would meet one in force: (1) on the
-- same root, (2) for depth infinity, on a root below, (3) with depth
-- infinity, on a proper ancestor.
local function conflicts()
  if at(root) then return true end
  if depth == 'i' and anyBelow(root, function() return true end) then return true end
  if not anyInfinity() then return false end
  local p = root
  while p ~= '/' do
    p = parent(p)
    if redis.call('SISMEMBER', INFINITY, p) == 1 then
      local l = at(p)
      if l and l.depth == 'i' then return true end
    end
  end
  return false
end

purge()
if conflicts() then return 'locked' end
if tonumber(redis.call('GET', COUNT) or '0') >= tonumber(ARGV[8]) then return 'full' end
if redis.call('EXISTS', lockKey(t)) == 1 then return 'taken' end
redis.call('HSET', lockKey(t), 'root', root, 'depth', depth, 'dur', dur, 'owner', owner,
           'exp', exp, 'held', '', 'holder', '', 'lease', '', 'user', ARGV[9])
redis.call('HSET', ROOTS, root, t)
redis.call('ZADD', ORDER, 0, root)
if depth == 'i' then redis.call('SADD', INFINITY, root) end
if exp ~= '' then redis.call('ZADD', EXPIRY, 0, exp .. '|' .. t) end
redis.call('INCR', COUNT)
return 'ok'
)lua";

// ARGV: now, token, duration, expiry. {"ok", root, depth, duration, owner, user},
// {"nosuch"} or {"locked"} (held).
inline constexpr std::string_view kRefresh = R"lua(
purge()
local l = get(ARGV[2])
if not l then return {'nosuch'} end
if l.held ~= '' then return {'locked'} end
if l.exp ~= '' then redis.call('ZREM', EXPIRY, l.exp .. '|' .. l.t) end
redis.call('HSET', lockKey(l.t), 'dur', ARGV[3], 'exp', ARGV[4])
if ARGV[4] ~= '' then redis.call('ZADD', EXPIRY, 0, ARGV[4] .. '|' .. l.t) end
return {'ok', l.root, l.depth, ARGV[3], l.owner, l.user}
)lua";

// ARGV: now, token. "ok", "nosuch" or "locked" (held).
inline constexpr std::string_view kUnlock = R"lua(
purge()
local l = get(ARGV[2])
if not l then return 'nosuch' end
if l.held ~= '' then return 'locked' end
erase(l.t, l)
return 'ok'
)lua";

// The whole confirmation of one request (LockSystem::Confirm). ARGV: now,
// hold, holder, lease ms, has If ("1" or "0"), destination ("" for none),
// the count of lists and for each its resource ("" for none), the count of
// its tokens and the tokens; the count of changes and for each its path,
// members ("1" or "0") and the token its temporary lock takes if it needs
// one. {"ok", count of locks held, their tokens, the temporary locks'
// tokens}, {"notconfirmed"} or {"locked"}.
inline constexpr std::string_view kConfirm = R"lua(
local i = 2
local function arg()
  i = i + 1
  return ARGV[i - 1]
end
local hold, holder, leaseMs = arg(), arg(), arg()
local hasIf = arg() == '1'
local destination = arg()
if destination == '' then destination = nil end
local lists, submitted = {}, {}
for _ = 1, tonumber(arg()) do
  local l = {resource = arg(), tokens = {}}
  if l.resource == '' then l.resource = nil end
  for _ = 1, tonumber(arg()) do
    local t = arg()
    l.tokens[#l.tokens + 1] = t
    submitted[t] = true
  end
  lists[#lists + 1] = l
end
local changes = {}
for _ = 1, tonumber(arg()) do
  changes[#changes + 1] = {path = arg(), members = arg() == '1', temp = arg()}
end

local function covers(l, name)
  if name == l.root then return true end
  if l.depth ~= 'i' then return false end
  if l.root == '/' then return true end
  return #name > #l.root and string.sub(name, 1, #l.root + 1) == l.root .. '/'
end

-- The first of tokens whose lock is unheld and covers name.
local function confirming(name, tokens)
  for _, t in ipairs(tokens) do
    local l = get(t)
    if l and l.held == '' and covers(l, name) then return l end
  end
  return nil
end

purge()
local used, isUsed = {}, {}
local function use(l)
  if not isUsed[l.t] then
    isUsed[l.t] = true
    used[#used + 1] = l
  end
end

if hasIf then
  local confirmed = false
  for _, l in ipairs(lists) do
    local own = l.resource or destination
    local found, ok = {}, true
    if own then
      local c = confirming(own, l.tokens)
      if c then found[1] = c else ok = false end
    end
    -- A destination beside the list's own resource answers to the list
    -- only when it is locked.
    if ok and l.resource and destination and covering(destination) then
      local c = confirming(destination, l.tokens)
      if not c then ok = false elseif not found[1] or found[1].t ~= c.t then found[#found + 1] = c end
    end
    if ok then
      for _, c in ipairs(found) do use(c) end
      confirmed = true
      break
    end
  end
  if not confirmed then return {'notconfirmed'} end
end

-- A changed resource that is locked needs its lock's token; so does every
-- lock below a collection that goes with it.
local function admitted(l)
  if isUsed[l.t] then return true end
  if l.held ~= '' or not submitted[l.t] then return false end
  use(l)
  return true
end
local temps, planned = {}, {}
for _, c in ipairs(changes) do
  local l = covering(c.path)
  if not l then
    if not planned[c.path] then
      planned[c.path] = true
      temps[#temps + 1] = c
    end
  elseif not admitted(l) then
    return {'locked'}
  end
  if c.members and anyBelow(c.path, function(m) return not admitted(m) end) then
    return {'locked'}
  end
end

local out = {'ok', #used}
if #used > 0 or #temps > 0 then redis.call('SET', P .. 'live:' .. holder, '1', 'PX', leaseMs) end
for _, l in ipairs(used) do
  redis.call('HSET', lockKey(l.t), 'held', hold, 'holder', holder)
  if l.exp ~= '' then redis.call('ZREM', EXPIRY, l.exp .. '|' .. l.t) end
  out[#out + 1] = l.t
end
for _, c in ipairs(temps) do
  redis.call('HSET', lockKey(c.temp), 'root', c.path, 'depth', '0', 'dur', '', 'owner', '',
             'exp', '', 'held', hold, 'holder', holder, 'lease', holder)
  redis.call('HSET', ROOTS, c.path, c.temp)
  redis.call('ZADD', ORDER, 0, c.path)
  out[#out + 1] = c.temp
end
return out
)lua";

// ARGV: now, hold, the count of temporary locks and their tokens, the count
// of held locks and their tokens, then the paths whose locks end. Ends the
// hold's temporary locks; of its held locks, ends those rooted at or below
// an ended path and lets go of the others, whose expiry counts again (a
// lock whose time passed meanwhile ends at the next operation). "ok".
inline constexpr std::string_view kRelease = R"lua(
local hold = ARGV[2]
local nTemps = tonumber(ARGV[3])
local nUsed = tonumber(ARGV[4 + nTemps])
local endedFrom = 5 + nTemps + nUsed
local function gone(root)
  for k = endedFrom, #ARGV do
    local g = ARGV[k]
    if g == '/' or root == g or (#root > #g and string.sub(root, 1, #g + 1) == g .. '/') then
      return true
    end
  end
  return false
end
for k = 4, 3 + nTemps do
  if redis.call('HGET', lockKey(ARGV[k]), 'held') == hold then erase(ARGV[k]) end
end
for k = 5 + nTemps, 4 + nTemps + nUsed do
  local t = ARGV[k]
  local f = redis.call('HMGET', lockKey(t), 'held', 'exp', 'root')
  if f[1] == hold then
    if gone(f[3]) then
      erase(t)
    else
      redis.call('HSET', lockKey(t), 'held', '', 'holder', '')
      if f[2] and f[2] ~= '' then redis.call('ZADD', EXPIRY, 0, f[2] .. '|' .. t) end
    end
  end
end
return 'ok'
)lua";

// ARGV: now, path. The lock over path (its own, or a depth-infinity one of
// an ancestor) unless it is a temporary lock: {root, depth, duration,
// owner, token, expiry, user}; {} for none.
inline constexpr std::string_view kCovering = R"lua(
purge()
local l = covering(ARGV[2])
if not l or l.lease ~= '' then return {} end
return {l.root, l.depth, l.dur, l.owner, l.t, l.exp, l.user}
)lua";

// ARGV: now, folder. The locks over a listing: first the lock over the
// folder as kCovering answers it ({} for none), then for each lock rooted
// at a member of the folder (one level below it), in root order, {root,
// depth, duration, owner, token, expiry, user, temporary ("1" or "0")}.
inline constexpr std::string_view kListing = R"lua(
purge()
local folder = ARGV[2]
local out = {}
local c = covering(folder)
if c and c.lease == '' then
  out[1] = {c.root, c.depth, c.dur, c.owner, c.t, c.exp, c.user}
else
  out[1] = {}
end
local prefix = folder .. '/'
if folder == '/' then prefix = '/' end
local lo, hi = '[' .. prefix, '(' .. string.sub(prefix, 1, -2) .. '0'
if folder == '/' then lo, hi = '(/', '+' end
while true do
  local roots = redis.call('ZRANGEBYLEX', ORDER, lo, hi, 'LIMIT', 0, 64)
  if #roots == 0 then break end
  local nextLo = '(' .. roots[#roots]
  for _, r in ipairs(roots) do
    local rest = string.sub(r, #prefix + 1)
    local slash = string.find(rest, '/', 1, true)
    if slash then
      -- Past the member's own subtree: its roots all begin "name/", and
      -- '0' follows '/'.
      nextLo = '[' .. prefix .. string.sub(rest, 1, slash - 1) .. '0'
      break
    end
    if rest ~= '' then
      local l = at(r)
      if l then
        out[#out + 1] = {l.root, l.depth, l.dur, l.owner, l.t, l.exp, l.user,
                         l.lease ~= '' and '1' or '0'}
      end
    end
  end
  lo = nextLo
end
return out
)lua";

// ARGV: now, token. {"ok", user} for the lock in force with that token; {}
// for none.
inline constexpr std::string_view kUserOf = R"lua(
local l = get(ARGV[2])
if not l then return {} end
return {'ok', l.user}
)lua";

// ARGV: now, path. Ends every lock rooted at or below path but those a
// running request holds (its temporary locks among them). "ok".
inline constexpr std::string_view kEndBelow = R"lua(
local root = ARGV[2]
local l = at(root)
if l and l.held == '' then erase(l.t, l) end
anyBelow(root, function(m)
  if m.held == '' then erase(m.t, m) end
  return false
end)
return 'ok'
)lua";

}  // namespace webdav::redislua
