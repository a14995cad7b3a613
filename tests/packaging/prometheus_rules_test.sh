#!/bin/sh
# The shipped Prometheus files, checked by Prometheus's own tool: the
# alerting rules load, their tests (brisvane-rules.test.yml) pass, and the
# example configuration with its rule_files entry is valid. Skipped without
# promtool (Debian package prometheus). The fleet recipe test loads the same
# rules into a running Prometheus.
# Usage: prometheus_rules_test.sh CONTRIB_DIR
contrib=$1

. "$(dirname "$0")/lib.sh"

command -v promtool > /dev/null || skip "promtool (package prometheus) not installed"

rules=$(realpath "$contrib/prometheus/brisvane-rules.yml")
promtool check rules "$rules" || fail "promtool check rules $rules"
promtool test rules "$contrib/prometheus/brisvane-rules.test.yml" || fail "promtool test rules"

# The example configuration is valid with the files it names in place
# (the fleet recipe test runs Prometheus with it).
config=$contrib/prometheus/prometheus.yml
printf 'a-key\n' > "$scratch/brisvane.key"
: > "$scratch/ca.pem"
sed -e "s|/etc/prometheus/brisvane-rules.yml|$rules|" \
  -e "s|/etc/prometheus/brisvane.key|$scratch/brisvane.key|" \
  -e "s|/etc/prometheus/brisvane-ca.pem|$scratch/ca.pem|" "$config" > "$scratch/prometheus.yml"
promtool check config "$scratch/prometheus.yml" || fail "promtool check config"

finish
