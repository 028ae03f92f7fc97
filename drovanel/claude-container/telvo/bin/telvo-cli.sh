#!/telvo/nix_bin/sh
# The maker's command-line tool as task containers call it, without the maker's verification
# service behind it: `mcp ... --transport stdio` serves MCP with no tools (Claude Code's two servers
# connect and offer nothing); `check ... --output-format suggestions` verifies nothing and says so,
# with the output protocol's marker and no suggestion. Anything else is refused.
PATH=/telvo/nix_bin
has() { for argument in $arguments; do [ "$argument" = "$1" ] && return 0; done; return 1; }
arguments="$*"
if has mcp && has stdio; then
  field() { printf '%s' "$line" | sed -nE "s/.*\"$1\" *: *($2).*/\\1/p"; }
  answer() { printf '{"jsonrpc":"2.0","id":%s,"result":%s}\n' "$id" "$1"; }
  while IFS= read -r line; do
    id=$(field id '"[^"]*"|[0-9]+')
    # Notifications carry no id and get no answer.
    [ -n "$id" ] || continue
    case $(field method '"[^"]*"') in
      '"initialize"') answer "{\"protocolVersion\":$(field protocolVersion '"[^"]*"'),\"capabilities\":{\"tools\":{}},\"serverInfo\":{\"name\":\"telvo-cli\",\"version\":\"0.0.1\"}}" ;;
      '"tools/list"') answer '{"tools":[]}' ;;
      '"ping"') answer '{}' ;;
      *) printf '{"jsonrpc":"2.0","id":%s,"error":{"code":-32601,"message":"Method not found"}}\n' "$id" ;;
    esac
  done
  exit 0
fi
if [ "${1:-}" = check ] && has suggestions; then
  echo 'No verification service is configured: nothing was checked'
  echo TELVO_OUTPUT_PROTOCOL_V0.0.1
  exit 0
fi
echo "telvo-cli.sh: not supported: $*" >&2
exit 2
