"""Compiled numerical core of nuvrel."""
