"""The script an operator would write instead of the tool: psycopg2, a server-side cursor per
schema, base64.b64decode, one file each, skipping a file that is there. It syncs nothing and
checks nothing. Run in the folder that receives the files; the connection comes from the PG*
variables. Usage: peer.py"""

import base64
import os

import psycopg2

conn = psycopg2.connect("")
with conn.cursor() as cur:
    cur.execute("SELECT  table_schema, count(*)  FROM information_schema.tables where table_name"
                " in ('tb_files','tb_allegati') group by 1 having count(*) =2")
    schemas = [r[0] for r in cur.fetchall()]
for schema in schemas:
    folder = os.path.join("attachment", schema)
    os.makedirs(folder, exist_ok=True)
    with conn.cursor(name="rows") as cur:
        cur.itersize = 2000
        cur.execute('select a.guid, a.estensionefile, f.dati from "%s".tb_files f join "%s".tb_allegati'
                    " a on (a.guidfile = f.guid) where length(coalesce(a.estensionefile,''))>0"
                    " order by f.guid" % (schema, schema))
        for guid, ext, dati in cur:
            path = os.path.join(folder, "%s.%s" % (guid, ext))
            if dati and not os.path.exists(path):
                with open(path, "wb") as f:
                    f.write(base64.b64decode(dati))
    conn.commit()
