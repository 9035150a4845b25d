-- Accounts of the push-messaging test server: plain passwords in the data
-- folder, as the stock plain store keeps them, but a SASL user name may
-- carry "@<domain>" after its node ("<sender id>@<domain>", as application
-- servers log in to the push service); the domain part is dropped before
-- the account is looked up.
local usermanager = require "core.usermanager";
local new_sasl = require "util.sasl".new;
local saslprep = require "util.encodings".stringprep.saslprep;
local nodeprep = require "util.encodings".stringprep.nodeprep;
local secure_equals = require "util.hashes".equals;

local host = module.host;
local accounts = module:open_store("accounts");

local provider = {};

function provider.test_password(username, password)
	local credentials = accounts:get(username) or {};
	password = saslprep(password);
	if not password or not credentials.password then return nil, "Auth failed."; end
	if secure_equals(password, saslprep(credentials.password)) then return true; end
	return nil, "Auth failed.";
end

function provider.get_password(username)
	return (accounts:get(username) or {}).password;
end

function provider.set_password(username, password)
	local account = accounts:get(username);
	if not account then return nil, "Account not available."; end
	account.password = saslprep(password);
	return accounts:set(username, account);
end

function provider.user_exists(username)
	return accounts:get(username) ~= nil;
end

function provider.users()
	return accounts:users();
end

function provider.create_user(username, password)
	password = saslprep(password);
	if not password then return nil, "Password fails SASLprep."; end
	return accounts:set(username, {password = password});
end

function provider.delete_user(username)
	return accounts:set(username, nil);
end

function provider.get_sasl_handler()
	return new_sasl(host, {
		nodeprep = function(name)
			return nodeprep((name:match("^([^@]+)@[^@]+$")) or name);
		end,
		plain = function(_, username, realm)
			local password = usermanager.get_password(username, realm);
			if not password then return "", nil; end
			return password, true;
		end,
	});
end

module:provides("auth", provider);
