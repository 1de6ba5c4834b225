#!/usr/bin/env python3
"""Writes the seed corpora of fuzz/corpus/ from cases the unit tests use.

Run from anywhere; it rewrites fuzz/corpus/<target>/seed-N files. The seeds
are committed, so this only needs running again after changing them here.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))

LOCK = ('<?xml version="1.0" encoding="utf-8"?>\n<D:lockinfo xmlns:D="DAV:"><D:lockscope><D:exclusive/>'
        '</D:lockscope><D:locktype><D:write/></D:locktype><D:owner><D:href>http://x/me</D:href>'
        '</D:owner></D:lockinfo>')
LOCK_SHARED = ('<lockinfo xmlns="DAV:"><lockscope><shared/></lockscope><locktype><write/></locktype>'
               '<owner>a &amp; b</owner></lockinfo>')
PATCH = ('<?xml version="1.0"?><D:propertyupdate xmlns:D="DAV:"><D:set><D:prop>'
         '<z:color xmlns:z="urn:z">red</z:color></D:prop></D:set><D:remove><D:prop>'
         '<z:size xmlns:z="urn:z"/></D:prop></D:remove></D:propertyupdate>')
PATCH_LIVE = ('<D:propertyupdate xmlns:D="DAV:"><D:set><D:prop><D:getetag>x</D:getetag>'
              '<D:displayname>n</D:displayname></D:prop></D:set></D:propertyupdate>')
PROPFIND = [
    '<D:propfind xmlns:D="DAV:"><D:allprop/></D:propfind>',
    '<D:propfind xmlns:D="DAV:"><D:propname/></D:propfind>',
    '<D:propfind xmlns:D="DAV:"><D:prop><D:getetag/> <Z:foo xmlns:Z="urn:z"/><bar xmlns=""/></D:prop></D:propfind>',
    '<D:propfind xmlns:D="DAV:"><D:allprop/><D:include><D:getetag/><D:lockdiscovery/></D:include></D:propfind>',
    '<?xml version="1.0" encoding="utf-8"?>\n<D:propfind xmlns:D="DAV:">\n  <D:prop><D:getetag><!-- c --><?pi x?></D:getetag></D:prop></D:propfind>',
    '<propfind xmlns="DAV:"><prop><supportedlock/><lockdiscovery/><resourcetype/></prop></propfind>',
]
IFS = ['(<urn:uuid:1>)', '(<a> <b>) (Not <c>)', '(Not ["e"])', '([W/"x"] <a>)', '(1704067201)',
       '<http://h/x> (<a>) (<b>) <http://h/y> ([e])', '</disk/a b> (<a>)', '(<a)', '((<a>))']
TIMEOUTS = ['Infinite, Second-5', 'Second-4294967295', 'Second-00000000000000000000004294967295',
            ' \tSecond-7 ,x', 'Second-4294967296', 'Second-+5', '']
URLREFS = ['http://example.com/dir/b.txt', 'http://example.com:8080/a%20b?q#f', '/dir/new.txt',
           'https://[::1]:443/x', 'http://h/caf\u00e9 x', 'http://h:99999/x', '/a%zz', '//h/p']
XML = PROPFIND + [LOCK, PATCH, '<a><b x="1" y=\'2\'>t&lt;&#x41;&#65;</b><![CDATA[<x>]]><c/></a>',
                  '<?xml version="1.0" encoding="ISO-8859-1"?><a/>',
                  '<!DOCTYPE a [<!ENTITY e "x">]><a>&e;</a>', '<a xmlns:p="u"><p:b p:c="1"/></a>', '<a>']
FLAGS = ['-p\n8080', '--p=0x1F', '-p=0b1_0', '-dev\n-c\n/tmp', '-dev=false\nrest', '-h', '-s=maybe',
         '--\n-p\n1', '-p\n9223372036854775808', '-name=\xff']
PATHS = ['\x03/a/../b', '\x00//a//b/', '\x02../../x', '\x05/./..//.', '\x01a/b/..', '\x04/a/b/c/../../..']
RANGES = [(230, 'bytes=0-9'), (230, 'bytes=-10'), (230, 'bytes= 0-4 , ,220-'), (0, 'bytes=0-'),
          (5368709120, 'bytes=5368709110-'), (230, 'bytes=9-1'), (230, 'bytes=500-600,0-1')]
URLPATHS = ['/a b/c%20d', '%41%zz', '/caf\u00e9/?#%', '+%2B+', 'plain/path~_-.']

# The handler target: shape byte, selector byte (path | depth << 3 | 0x20 for Overwrite F), text.
P = {'/': 0, '/a.txt': 1, '/dir': 2, '/dir/': 3, '/dir/b.txt': 4, '/locked.txt': 5, '/missing': 6, '/dir/sub': 7}
D = {'': 0, '0': 1, '1': 2, 'infinity': 3}
def req(shape, path, text, depth='', overwrite_f=False):
    return bytes([shape, P[path] | D[depth] << 3 | (0x20 if overwrite_f else 0)]) + text.encode()
HANDLER = [
    req(0, '/a.txt', LOCK), req(0, '/dir', LOCK_SHARED, 'infinity'), req(0, '/locked.txt', LOCK, '0'),
    req(1, '/a.txt', PATCH), req(1, '/dir', PATCH_LIVE),
    req(2, '/', PROPFIND[2], '1'), req(2, '/dir', PROPFIND[3], 'infinity'),
    req(3, '/locked.txt', '(<$T>)'), req(3, '/locked.txt', '<http://example.com/locked.txt> (<$T> ["x"])'),
    req(4, '/dir', 'http://example.com/copy', 'infinity'), req(4, '/a.txt', '/dir/b.txt', '', True),
    req(5, '/dir/b.txt', 'http://example.com/locked.txt'), req(5, '/dir', '/dir/sub/x'),
    req(6, '/a.txt', 'Second-5, Infinite'), req(6, '/dir', 'Infinite', '0'),
    req(7, '/locked.txt', '(<$T>)'), req(7, '/locked.txt', '(Not <urn:x>)'),
    req(8, '/a.txt', 'http://example.com/locked.txt\n(<$T>)'),
    req(9, '/locked.txt', '/moved.txt\n</locked.txt> (<$T>)'),
    req(10, '/locked.txt', '<$T>'), req(10, '/locked.txt', '<urn:uuid:x>'),
    req(11, '/locked.txt', '(<$T>)'), req(12, '/locked.txt', '(<$T>)\n' + PATCH),
    req(13, '/dir/sub', 'Second-10\n' + LOCK, 'infinity'),
]

def http(method, path, headers=(), body=''):
    h = ''.join('%s: %s\r\n' % kv for kv in headers)
    if body:
        h += 'Content-Length: %d\r\n' % len(body.encode())
    return ('%s %s HTTP/1.1\r\nHost: example.com\r\n%s\r\n%s' % (method, path, h, body)).encode()
CONN = [
    http('GET', '/a.txt', [('Range', 'bytes=1-3')]),
    http('PROPFIND', '/dir', [('Depth', '1')], PROPFIND[0]) + http('GET', '/dir/b.txt'),
    b'PUT /new.txt HTTP/1.1\r\nHost: example.com\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n',
    b'PUT /x HTTP/1.1\r\nHost: example.com\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\nabc',
    http('LOCK', '/a.txt', [('Timeout', 'Second-60')], LOCK),
    http('COPY', '/dir', [('Destination', 'http://example.com/d2'), ('Depth', 'infinity')]),
    b'GET http://example.com/a%20b?x=1 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n',
    b'GET / HTTP/2.0\r\nHost: x\r\n\r\n',
    http('HEAD', '/a.txt', [('If-None-Match', '*')]),
]

def write(target, seeds):
    d = os.path.join(HERE, 'corpus', target)
    os.makedirs(d, exist_ok=True)
    for f in os.listdir(d):
        os.remove(os.path.join(d, f))
    for i, s in enumerate(seeds):
        with open(os.path.join(d, 'seed-%d' % i), 'wb') as f:
            f.write(s if isinstance(s, bytes) else s.encode())

write('fuzz_ifheader', IFS)
write('fuzz_timeout', TIMEOUTS)
write('fuzz_urlref', URLREFS)
write('fuzz_propfind_body', PROPFIND + ['', '<D:propfind xmlns:D="DAV:"><D:allprop/><D:propname/></D:propfind>'])
write('fuzz_xml_reader', [b'\x03' + x.encode() for x in XML[:4]] + [b'\x00' + x.encode() for x in XML[4:]])
write('fuzz_flag', FLAGS)
write('fuzz_path', PATHS)
write('fuzz_byterange', [struct.pack('<Q', (n << 1) | 1) + r.encode() for n, r in RANGES])
write('fuzz_urlpath', URLPATHS)
write('fuzz_webdav_handler', HANDLER)
write('fuzz_http_conn', CONN)
