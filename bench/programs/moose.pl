#!/usr/bin/perl
# SPDX-License-Identifier: ISC
# A small Moose program for krv-bench --program: a role, two classes with
# typed attributes, a default, a lazy builder overridden below, a method
# modifier, a few objects.
use strict;
use warnings;

package Shape::Named {
    use Moose::Role;
    requires 'area';
    has name => (is => 'ro', isa => 'Str', required => 1);
    sub describe { my ($self) = @_; sprintf('%s of area %.2f', $self->name, $self->area) }
}

package Shape::Rectangle {
    use Moose;
    with 'Shape::Named';
    has width => (is => 'ro', isa => 'Num', default => 1);
    has height => (is => 'ro', isa => 'Num', lazy => 1, builder => '_build_height');
    sub _build_height { 1 }
    sub area { my ($self) = @_; $self->width * $self->height }
    __PACKAGE__->meta->make_immutable;
}

package Shape::Square {
    use Moose;
    extends 'Shape::Rectangle';
    sub _build_height { $_[0]->width }
    around describe => sub { my ($orig, $self) = @_; 'square: ' . $self->$orig() };
    __PACKAGE__->meta->make_immutable;
}

package main;
my @shapes = (Shape::Rectangle->new(name => 'door', width => 0.9, height => 2.1),
              map { Shape::Square->new(name => "tile $_", width => $_) } 1 .. 3);
print $_->describe, "\n" for @shapes;
