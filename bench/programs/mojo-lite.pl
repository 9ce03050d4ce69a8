#!/usr/bin/perl
# SPDX-License-Identifier: ISC
# A Mojolicious::Lite application for krv-bench --program; run with
# "get /" it answers one request in its own process, over loopback.
use Mojolicious::Lite -signatures;

get '/' => sub ($c) { $c->render(json => {hello => 'world', time => 0}) };

app->start;
