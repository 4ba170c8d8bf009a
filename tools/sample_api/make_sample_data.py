#!/usr/bin/env python3
"""Writes sample-data.json, the data set of tarvik-sample-api.

Run it again after changing the lists below; the output is deterministic
(fixed random seed) and committed, so building the demo needs no Python.

File layout:
  organizations   organization records, exactly as served
  customers       one entry per customer tenant:
                    organization_id  the organization it belongs to
                    tenant           the customer-tenant record, as served
                    subscriptions    its subscription records, as listed
                    details          (optional) the detailed records that
                                     GET /api/v1/subscriptions/{id}/ serves
                                     for the listed ones that carry only the
                                     members a listing documents
Records are written in the key form they are served in: PascalCase as the
Cloud-iQ API writes it, snake_case, or the positional array form. A date
written as {"in_days": N} (optionally with "time", default "T00:00:00") is
turned into the date N days after the day the sample API starts.
"""

import json
import pathlib
import random
import uuid

rng = random.Random(20241215)
# Draws for the members and codes the API documents; kept apart from `rng`
# so that adding to them leaves the rest of the data set as it is.
doc_rng = random.Random(20260105)
# Draws for the answers of the real API that the records above do not show:
# listings without end dates, removed customers, empty names, status texts.
real_rng = random.Random(20270105)

ORGANIZATIONS = [
    (54120, "Nordlys IT Partner AS"),
    (54121, "Nordlys IT Partner Sverige AB"),
]

# (name, domain); None leaves the member out.
CUSTOMERS_NO = [
    ("Brattvåg Bygg AS", "brattvagbygg.no"),
    ("Nordvik Rørleggerservice AS", "nordvikror.no"),
    ("Fjellheim Regnskap AS", "fjellheimregnskap.onmicrosoft.com"),
    ("Contoso Maritime Services AS", "contosomaritime.no"),
    ("Kystlaks Havbruk AS", "kystlaks.no"),
    ("Berg, Lund & Partners Advokatfirma AS", "berglund.no"),
    ("Tromsø Arktiske Reiser AS", "arktiskereiser.no"),
    ("Nordic Freight Solutions AB", "nordicfreight.se"),
    ("Solberg Tannlegesenter", "solbergtann.no"),
    ("Havblikk Arkitekter AS", "havblikk.no"),
    ("Αθηναϊκή Ναυτιλιακή Α.Ε.", "athinaiki-naftiliaki.gr"),
    ("ООО «Северное Сияние»", "severnoe-siyanie.onmicrosoft.com"),
    ("株式会社さくら精機", "sakura-seiki.co.jp"),
    ("Vestland Interkommunale Renovasjon og Gjenvinningsselskap IKS", "vigr.no"),
    (None, "tenant7f3a9c.onmicrosoft.com"),
    ("Skagerrak Elektro AS", None),
    ("Lofoten Sjømat AS", "lofotensjomat.no"),
    ("Mjøsa Økonomi og Rådgivning AS", "mjosaokonomi.no"),
    ("Trondheim Kommunale Eiendom KF", "tke.no"),
    ("Oslo Byggmesterlaug", "obml.no"),
    ("Bergen Bryggeri Kompani AS", "bergenbryggeri.no"),
    ("Helgeland Transport AS", "helgelandtransport.no"),
    ("Ålesund Fiskeriteknikk AS", "aalesundfisk.no"),
    ("Nordlandsbanen Eiendom AS", "nlbeiendom.no"),
    ("Drammen Dataskole AS", "drammendata.no"),
    ("Fabrikam Logistics Norway AS", "fabrikam.no"),
    ("Adventure Works Sykkel AS", "adventureworks.no"),
    ("Tailspin Flyskole AS", "tailspin.no"),
    ("Northwind Handel AS", "northwindhandel.no"),
    ("Woodgrove Sparebank", "woodgrovebank.no"),
    ("Litware Programvare AS", "litware.no"),
    ("Proseware Helse AS", "proseware.no"),
    ("Wide World Importers Norge AS", "wideworldimporters.no"),
    ("Polar Dykk AS", "nordkappdykk.no"),
    ("Coho Vingård AS", "cohovineyard.no"),
    ("Alpine Ski Huset AS", "alpineskihouse.no"),
    ("Blue Yonder Flyselskap AS", "blueyonderairlines.no"),
    ("Lucerne Forlag AS", "lucernepublishing.no"),
    ("Margie's Reisebyrå AS", "margiestravel.no"),
    ("Fourth Coffee Kaffebar AS", "fourthcoffee.no"),
    ("Graphic Design Institute Oslo", "graphicdesigninstitute.no"),
    ("School of Fine Art Bergen", "fineartschool.no"),
    ("Humongous Forsikring AS", "humongousinsurance.no"),
    ("VanArsdel Møbler AS", "vanarsdel.no"),
    ("Relecloud Hosting AS", "relecloud.no"),
    ("Trey Research AS", "treyresearch.no"),
    ("Consolidated Messenger AS", "consolidatedmessenger.no"),
    ("City Power & Light Energi AS", "citypowerlight.no"),
    ("A. Datum Konsulent AS", "adatum.no"),
    ("Southridge Video AS", "southridgevideo.no"),
    (None, None),
    ("Kongsberg Presisjonsmekanikk og Avansert Overflatebehandling AS", "kpao.no"),
    ("Sámi Duodji Searvi", "samiduodji.no"),
]

CUSTOMERS_SE = [
    ("Göteborgs Hamnlogistik AB", "gbghamn.se"),
    ("Malmö Tandvård AB", "malmotandvard.se"),
    ("Uppsala Bioteknik AB", "uppsalabio.se"),
    ("Norrland Skog AB", "norrlandskog.se"),
    ("Stockholms Redovisningsbyrå AB", "sthlmredovisning.se"),
    ("Kiruna Gruvteknik AB", "kirunagruv.se"),
    ("Luleå Stål & Svets AB", "luleastal.se"),
    ("Visby Turism AB", "visbyturism.se"),
]

# (item name, part number, monthly sales price per seat)
PRODUCTS = [
    ("Microsoft 365 Business Basic", "CFQ7TTC0LH18:0001", 6.0),
    ("Microsoft 365 Business Standard", "CFQ7TTC0LDPB:0001", 12.5),
    ("Microsoft 365 Business Premium", "CFQ7TTC0LCHC:0002", 22.0),
    ("Microsoft 365 E3", "CFQ7TTC0LFLX:0001", 36.0),
    ("Microsoft 365 E5", "CFQ7TTC0LFLZ:0002", 57.0),
    ("Microsoft 365 Apps for business", "CFQ7TTC0LH1G:0001", 8.25),
    ("Office 365 E1", "CFQ7TTC0LF8R:0001", 10.0),
    ("Office 365 E3", "CFQ7TTC0LF8Q:0001", 23.0),
    ("Exchange Online (Plan 1)", "CFQ7TTC0LH16:0001", 4.0),
    ("Exchange Online (Plan 2)", "CFQ7TTC0LH1P:0001", 8.0),
    ("Microsoft Teams Essentials", "CFQ7TTC0RM8K:0001", 4.0),
    ("Microsoft Teams Premium", "CFQ7TTC0RM2N:0001", 10.0),
    ("Power BI Pro", "CFQ7TTC0L3PB:0001", 10.0),
    ("Power BI Premium Per User", "CFQ7TTC0HL8W:0001", 20.0),
    ("Visio Plan 2", "CFQ7TTC0HD33:0001", 15.0),
    ("Project Plan 3", "CFQ7TTC0HDN1:0001", 30.0),
    ("Microsoft Defender for Endpoint P2", "CFQ7TTC0HDLT:0002", 5.2),
    ("Microsoft Defender for Office 365 (Plan 1)", "CFQ7TTC0LHWP:0001", 2.0),
    ("Microsoft Entra ID P1", "CFQ7TTC0LFK5:0001", 6.0),
    ("Microsoft Intune Plan 1", "CFQ7TTC0LCH5:0001", 8.0),
    ("Windows 365 Enterprise 2 vCPU, 8 GB, 128 GB", "CFQ7TTC0HHS9:0005", 41.0),
    ("Dynamics 365 Business Central Essentials", "CFQ7TTC0LH3N:0001", 70.0),
    ("Microsoft 365 Copilot", "CFQ7TTC0MM8R:0001", 30.0),
]
AZURE_PLAN = ("Azure plan", "DZH318Z0BPS6:0001")
TRIALS = [
    ("Microsoft 365 E5", "CFQ7TTC0LFLZ:0003"),
    ("Microsoft Teams Premium", "CFQ7TTC0RM2N:0003"),
    ("Power BI Pro", "CFQ7TTC0L3PB:0003"),
    ("Dynamics 365 Sales Enterprise", "CFQ7TTC0LHWJ:0002"),
]
SEAT_COUNTS = [1, 2, 3, 5, 5, 8, 10, 10, 12, 15, 20, 25, 25, 30, 40, 50, 75, 120, 250]
MICROSOFT = {"id": 1, "name": "Microsoft"}

PASCAL = {
    "id": "Id", "name": "Name", "domain": "Domain", "quantity": "Quantity", "status": "Status",
    "start_date": "StartDate", "end_date": "EndDate", "commitment_end_date": "CommitmentEndDate",
    "term_duration": "TermDuration", "billing_cycle": "BillingCycle", "is_trial": "IsTrial",
    "auto_renew_enabled": "AutoRenewEnabled", "sales_price": "SalesPrice", "product": "Product",
    "customer_tenant": "CustomerTenant", "publisher": "Publisher", "part_number": "PartNumber",
    "item_legal_name": "ItemLegalName", "item_name": "ItemName",
    "publisher_customer_id": "PublisherCustomerId",
}
# Keys only the object form carries.
PASCAL.update({
    "domain_prefix": "DomainPrefix", "effective_start_date": "EffectiveStartDate",
})

# The API's codes. Billing cycles: 0 unknown, 1 monthly, 2 annual, 3 none,
# 4 one-time, 5 biannual, 7 two years, 8 three years, 9 quarterly.
# Statuses: 0 none, 1 active, 2 suspended, 4 deleted, 8 cancelled by the
# customer, 16 converted, 32 expired, 64 pending; 3 and 6 come from older
# answers.
MONTHLY, ANNUAL, TRIENNIAL = 1, 2, 8
DELETED, PENDING = 4, 64
BILLING_CODES = [0, 1, 2, 3, 4, 5, 7, 8, 9]
STATUS_CODES = [0, 1, 2, 4, 8, 16, 32, 64]

SUBSCRIPTION_FIELDS = [
    "id", "name", "quantity", "status", "start_date", "end_date", "commitment_end_date",
    "term_duration", "billing_cycle", "is_trial", "auto_renew_enabled", "sales_price", "product",
    "customer_tenant", "publisher",
]


def in_days(days, time=None):
    date = {"in_days": days}
    if time:
        date["time"] = time
    return date


def keyed(record, form):
    """Record (snake_case keys) in the given key form; nested records follow."""
    if form == "snake":
        return {key: keyed(value, form) if isinstance(value, dict) and "in_days" not in value else value
                for key, value in record.items()}
    out = {}
    for key, value in record.items():
        if isinstance(value, dict) and "in_days" not in value:
            value = keyed(value, form)
        out[PASCAL.get(key, key)] = value
    return out


def positional_subscription(record):
    return [record.get(field) for field in SUBSCRIPTION_FIELDS]


def end_offset(status, term):
    """Days from today to the end date: a monthly term ends within 30 days,
    about one in sixteen longer live terms does too. 31 is never used:
    whether it falls in a 30-day window depends on the time of day."""
    if status in (DELETED, 32, 6):
        return rng.randint(-300, -2)
    if status == 2 and rng.random() < 0.3:
        return rng.randint(0, 30)
    if term == "P1M" or rng.random() < 0.06:
        return rng.randint(0, 30)
    return rng.randint(32, 360)


next_subscription_id = 2104417


def subscription(customer_id, publisher_customer_id, index_in_customer):
    global next_subscription_id
    next_subscription_id += rng.randint(1, 40)
    item_name, part_number, price = rng.choice(PRODUCTS)
    status = rng.choices([1, 2, DELETED, PENDING, 6, 32, None], weights=[82, 4, 4, 2, 1, 5, 2])[0]
    term = rng.choices(["P1Y", "P1M", "P3Y"], weights=[88, 6, 6])[0]
    billing = {"P1Y": rng.choice([ANNUAL, ANNUAL, ANNUAL, MONTHLY, ANNUAL]), "P1M": MONTHLY,
               "P3Y": rng.choice([TRIENNIAL, ANNUAL])}[term]
    end = end_offset(status, term)
    length = {"P1Y": 365, "P1M": 30, "P3Y": 1095}[term]
    seats = rng.choice(SEAT_COUNTS)
    record = {
        "id": next_subscription_id,
        "name": item_name,
        "quantity": seats,
        "status": status,
        "start_date": in_days(end - length),
        "end_date": in_days(end),
        "term_duration": term,
        "billing_cycle": billing,
        "is_trial": False,
        "auto_renew_enabled": status == 1 and rng.random() < 0.85,
        "sales_price": price * (12 if billing == ANNUAL else 1),
        "product": {
            "id": 10000 + PRODUCTS.index((item_name, part_number, price)),
            "part_number": part_number,
            "item_legal_name": item_name + " (NCE)",
            "item_name": item_name,
        },
        "customer_tenant": {"id": customer_id, "publisher_customer_id": publisher_customer_id},
        "publisher": MICROSOFT,
    }
    roll = rng.random()
    if roll < 0.06:
        del record["quantity"]
    elif roll < 0.10:
        del record["sales_price"]
    elif roll < 0.14:
        del record["name"]  # the product's item name stands in
    elif roll < 0.17:
        record["commitment_end_date"] = record.pop("end_date")
    elif roll < 0.19:
        del record["auto_renew_enabled"]
        del record["billing_cycle"]
    elif roll < 0.24:
        del record["publisher"]
    elif roll < 0.27:
        record["end_date"] = in_days(end, rng.choice(["T00:00:00Z", "T12:00:00.0000000Z", "T00:00:00+01:00"]))
    if status is None:
        del record["status"]
    if status in (DELETED, 2) and rng.random() < 0.3:
        record["quantity"] = 0
    if index_in_customer == 0 and rng.random() < 0.15:
        record["name"] = item_name + " - " + rng.choice(["head office", "field staff", "board", "warehouse"])
    return record


def azure_plan(customer_id, publisher_customer_id):
    global next_subscription_id
    next_subscription_id += rng.randint(1, 40)
    item_name, part_number = AZURE_PLAN
    return {
        "id": next_subscription_id,
        "name": item_name,
        "status": 1,
        "start_date": in_days(-rng.randint(100, 900)),
        "end_date": "9999-12-31T00:00:00",
        "auto_renew_enabled": True,
        "product": {"id": 19001, "part_number": part_number, "item_legal_name": "Microsoft Azure plan",
                    "item_name": item_name},
        "customer_tenant": {"id": customer_id, "publisher_customer_id": publisher_customer_id},
        "publisher": MICROSOFT,
    }


def trial(customer_id, publisher_customer_id):
    global next_subscription_id
    next_subscription_id += rng.randint(1, 40)
    item_name, part_number = rng.choice(TRIALS)
    end = rng.randint(0, 30)
    return {
        "id": next_subscription_id,
        "name": item_name,
        "quantity": 25,
        "status": 1,
        "start_date": in_days(end - 30),
        "end_date": in_days(end),
        "term_duration": "P1M",
        "billing_cycle": MONTHLY,
        "is_trial": True,
        "auto_renew_enabled": False,
        "sales_price": 0.0,
        "product": {"id": 18000 + TRIALS.index((item_name, part_number)), "part_number": part_number,
                    "item_legal_name": item_name + " Trial", "item_name": item_name},
        "customer_tenant": {"id": customer_id, "publisher_customer_id": publisher_customer_id},
        "publisher": MICROSOFT,
    }


def customer_entries():
    entries = []
    customer_id = 318402
    index = 0
    for organization_id, customers in ((54120, CUSTOMERS_NO), (54121, CUSTOMERS_SE)):
        for name, domain in customers:
            customer_id += rng.randint(3, 400)
            index += 1
            publisher_customer_id = str(uuid.UUID(int=rng.getrandbits(128), version=4))
            form = "snake" if index % 3 == 0 else "pascal"
            tenant = {"id": customer_id}
            if name is not None:
                tenant["name"] = name
            if domain is not None:
                tenant["domain"] = domain
            if form == "pascal" and index % 4 == 1:
                # Members the API sends that tarvik does not read.
                tenant = keyed(tenant, form)
                tenant["PublisherCustomerId"] = publisher_customer_id
                tenant["Tags"] = [{"Id": 3, "Name": "Managed"}] if index % 8 == 1 else []
            else:
                tenant = keyed(tenant, form)
            if index == 20:
                tenant = [customer_id, name, domain]

            subscriptions = []
            count = rng.choice([0, 1, 2, 3, 3, 4, 4, 5, 5, 6, 7, 8]) if index != 5 else 12
            for i in range(count):
                subscriptions.append(subscription(customer_id, publisher_customer_id, i))
            if rng.random() < 0.2:
                subscriptions.append(azure_plan(customer_id, publisher_customer_id))
            if rng.random() < 0.15:
                subscriptions.append(trial(customer_id, publisher_customer_id))

            served = []
            for i, record in enumerate(subscriptions):
                sub_form = form
                if rng.random() < 0.15:
                    sub_form = "snake" if form == "pascal" else "pascal"
                item = keyed(record, sub_form)
                if sub_form == "pascal" and rng.random() < 0.2:
                    item["OrderId"] = rng.randint(900000, 999999)
                    item["Tags"] = []
                served.append(item)
            if index == 9 and served:
                served[0] = positional_subscription(keyed(subscriptions[0], "snake"))
            entries.append({"organization_id": organization_id, "tenant": tenant, "subscriptions": served})
    return entries


def special_cases(entries):
    """Products named only by their legal name or part number, or not at all,
    and a deleted subscription whose end date still lies ahead."""
    subscriptions = [s for e in entries for s in e["subscriptions"] if isinstance(s, dict)]
    deleted = next(s for s in subscriptions if s.get("Status", s.get("status")) == DELETED)
    for key in ("EndDate", "end_date"):
        if key in deleted:
            deleted[key] = in_days(9)
    legal_only, part_only, nameless = subscriptions[17], subscriptions[61], subscriptions[140]
    for record, keep in ((legal_only, ("ItemLegalName", "item_legal_name")),
                         (part_only, ("PartNumber", "part_number")),
                         (nameless, ())):
        record.pop("Name", None)
        record.pop("name", None)
        for key in ("Product", "product"):
            if key in record:
                record[key] = {k: v for k, v in record[key].items() if k in keep or k in ("Id", "id")}


# The documented order of a customer tenant's and a subscription's members;
# members not named here follow in the order they came.
TENANT_ORDER = ["Id", "Name", "Publisher", "PublisherCustomerId", "ExternalPublisherCustomerId", "DomainPrefix",
                "Domain", "Reference", "CustomerTenantType", "Organization", "InvoiceProfile", "EntityStatus"]
SUBSCRIPTION_ORDER = [
    "Id", "PublisherSubscriptionId", "Quantity", "Name", "Status", "OrderId", "Publisher", "Organization",
    "CustomerTenant", "Product", "CreationDate", "StartDate", "EffectiveStartDate", "EndDate", "CommitmentEndDate",
    "AvailableAddonsCount", "TermDuration", "BillingCycle", "IsTrial", "AutoRenewEnabled", "SalesPrice",
]
ORGANIZATION_NAMES = dict(ORGANIZATIONS)


def ordered(record, order):
    out = {key: record[key] for key in order if key in record}
    out.update((key, value) for key, value in record.items() if key not in out)
    return out


def doc_uuid():
    return str(uuid.UUID(int=doc_rng.getrandbits(128), version=4))


def documented_tenant(tenant, organization_id, index):
    """A PascalCase tenant with the members the API documents; every other
    one names its domain by its prefix only, as the API does."""
    tenant.setdefault("PublisherCustomerId", doc_uuid())
    tenant["Publisher"] = {"Id": 2, "Name": "Microsoft"}
    tenant["ExternalPublisherCustomerId"] = doc_uuid()
    tenant["Reference"] = tenant.get("Name")
    tenant["CustomerTenantType"] = 2 if index % 5 else 1
    tenant["Organization"] = {"Id": organization_id, "Name": ORGANIZATION_NAMES[organization_id], "ParentId": 54000,
                              "CrayonCompanyName": "Crayon AS"}
    tenant["InvoiceProfile"] = {"Id": 7, "Name": "Default invoice profile"}
    tenant["EntityStatus"] = 0
    domain = tenant.get("Domain")
    if domain is not None and index % 2 == 0:
        tenant["DomainPrefix"] = domain.split(".")[0]
        if index != 8:  # one tenant carries both
            del tenant["Domain"]
    return ordered(tenant, TENANT_ORDER)


def documented_subscription(record, organization_id):
    """A PascalCase subscription with the members the API documents, its
    dates in the forms the API writes them."""
    record["PublisherSubscriptionId"] = doc_uuid()
    record["OrderId"] = str(record["OrderId"]) if "OrderId" in record else doc_uuid()
    record["Organization"] = {"Id": organization_id, "Name": ORGANIZATION_NAMES[organization_id]}
    start = record.get("StartDate")
    if isinstance(start, dict):
        record["CreationDate"] = in_days(start["in_days"] - doc_rng.randint(0, 20), "T13:55:00.37+01:00")
        if doc_rng.random() < 0.8:
            record["EffectiveStartDate"] = record.pop("StartDate")
    record["AvailableAddonsCount"] = 0
    end = record.get("EndDate")
    if end == "9999-12-31T00:00:00" and doc_rng.random() < 0.6:
        del record["EndDate"]
        record["CommitmentEndDate"] = "9999-12-21T00:00:00Z"
    elif isinstance(end, dict) and "time" not in end:
        roll = doc_rng.random()
        if roll < 0.15:
            end["time"] = " 23:59:59.000"
        elif roll < 0.25:
            end["time"] = "T23:59:59-05:00"
        elif roll < 0.45:
            record["CommitmentEndDate"] = record.pop("EndDate")
    if record.get("AutoRenewEnabled") and isinstance(record.get("Product"), dict):
        part = record["Product"].get("PartNumber", "CFQ7TTC0LH18:0001")
        product_id, _, sku = part.partition(":")
        record["ScheduledNextTermInstructions"] = {
            "Product": {"ProductId": product_id, "SkuId": sku or "0001", "AvailabilityId": "CFQ7TTC0K5DM",
                        "BillingCycle": "Monthly" if record.get("BillingCycle") == MONTHLY else "Annual",
                        "TermDuration": record.get("TermDuration", "P1Y")},
            "Quantity": record.get("Quantity", 1),
        }
    record["Subscriptions"] = []
    return ordered(record, SUBSCRIPTION_ORDER)


def documented_shape(entries):
    """Gives the PascalCase records the documented members, and puts every
    documented status and billing code, and one subscription without any end
    date, somewhere in the data set."""
    for index, entry in enumerate(entries, start=1):
        organization_id = entry["organization_id"]
        if isinstance(entry["tenant"], dict) and "Id" in entry["tenant"]:
            entry["tenant"] = documented_tenant(entry["tenant"], organization_id, index)
        elif isinstance(entry["tenant"], dict) and index % 6 == 0 and "domain" in entry["tenant"]:
            entry["tenant"]["domain_prefix"] = entry["tenant"].pop("domain").split(".")[0]
        for i, record in enumerate(entry["subscriptions"]):
            if isinstance(record, dict) and "Id" in record:
                entry["subscriptions"][i] = documented_subscription(record, organization_id)
            elif isinstance(record, dict) and "start_date" in record and doc_rng.random() < 0.3:
                record["effective_start_date"] = record.pop("start_date")
    plain = [s for e in entries for s in e["subscriptions"]
             if isinstance(s, dict) and s.get("Status") == 1 and not s.get("IsTrial") and "BillingCycle" in s]
    chosen = doc_rng.sample(plain, len(STATUS_CODES) + len(BILLING_CODES) + 1)
    for record, status in zip(chosen, STATUS_CODES):
        record["Status"] = status
    for record, billing in zip(chosen[len(STATUS_CODES):], BILLING_CODES):
        record["BillingCycle"] = billing
    no_end = chosen[-1]
    for key in ("EndDate", "CommitmentEndDate"):
        no_end.pop(key, None)


def cancellation_windows(entries):
    """A purchase or renewal can be cancelled for 7 days after it starts:
    every subscription in object form that started within the last two
    weeks gets its deadline, in the API's date forms, so that some windows
    are still open (those that started 5 days ago close within 72 hours at
    any time of day) and some have closed."""
    times = ["T13:55:00.37+01:00", " 23:59:59.000", "T08:00:00Z"]
    count = 0
    for entry in entries:
        for record in entry["subscriptions"]:
            if not isinstance(record, dict):
                continue
            pascal = "StartDate" in record
            start = record.get("StartDate" if pascal else "start_date")
            if not isinstance(start, dict) or not -14 <= start["in_days"] <= 0:
                continue
            key = "CancellationAllowedUntilDate" if pascal else "cancellation_allowed_until"
            record[key] = in_days(start["in_days"] + 7, times[count % len(times)])
            count += 1


# The members a listing's subscription documents; what else the record has
# is documented on the subscription read on its own.
LISTED_MEMBERS = {"Id", "PublisherSubscriptionId", "Quantity", "Name", "Status", "OrderId", "Publisher",
                  "Organization", "CustomerTenant", "Product", "CreationDate", "AvailableAddonsCount",
                  "TermDuration", "CancellationAllowedUntilDate", "ScheduledNextTermInstructions", "Subscriptions",
                  "SubscriptionMaxTreshold"}


def real_answers(entries):
    """What the real API answers beside the records: a share of listed
    subscriptions with the listing's documented members only (their whole
    records served on their own), two removed customers, products with empty
    names as the reference's example has them, and statuses in words."""
    pascal = [(entry, i) for entry in entries for i, record in enumerate(entry["subscriptions"])
              if isinstance(record, dict) and "Id" in record]
    for entry, i in pascal:
        record = entry["subscriptions"][i]
        dated = "EndDate" in record or "CommitmentEndDate" in record
        if dated and real_rng.random() < 0.2:
            entry.setdefault("details", []).append(record)
            entry["subscriptions"][i] = {key: value for key, value in record.items() if key in LISTED_MEMBERS}
    tenants = [entry for entry in entries if isinstance(entry["tenant"], dict) and "EntityStatus" in entry["tenant"]]
    for entry in real_rng.sample(tenants, 2):
        entry["tenant"]["EntityStatus"] = 1
    listed = [entry["subscriptions"][i] for entry, i in pascal if "details" not in entry and
              isinstance(entry["subscriptions"][i].get("Product"), dict)]
    empty_names, named_empty, state, status_text = real_rng.sample(listed, 4)
    for record in (empty_names, named_empty):
        record["Product"]["ItemName"] = ""
        record["Product"]["ItemLegalName"] = ""
    empty_names.pop("Name", None)  # the part number names it
    named_empty["Name"] = "  "  # blank: the part number names it
    state["State"] = "Suspended"
    state.pop("Status", None)
    status_text["Status"] = "Active"


def write(path, entries):
    lines = ["{", '  "organizations": [']
    organizations = [{"Id": ORGANIZATIONS[0][0], "Name": ORGANIZATIONS[0][1]},
                     {"id": ORGANIZATIONS[1][0], "name": ORGANIZATIONS[1][1]}]
    lines.append(",\n".join("    " + json.dumps(o, ensure_ascii=False) for o in organizations))
    lines.append("  ],")
    lines.append('  "customers": [')
    blocks = []
    for entry in entries:
        block = ['    {', f'      "organization_id": {entry["organization_id"]},',
                 '      "tenant": ' + json.dumps(entry["tenant"], ensure_ascii=False) + ",",
                 '      "subscriptions": [']
        block.append(",\n".join("        " + json.dumps(s, ensure_ascii=False) for s in entry["subscriptions"]))
        if "details" in entry:
            block.append("      ],")
            block.append('      "details": [')
            block.append(",\n".join("        " + json.dumps(s, ensure_ascii=False) for s in entry["details"]))
        block.append("      ]")
        block.append("    }")
        blocks.append("\n".join(line for line in block if line))
    lines.append(",\n".join(blocks))
    lines.append("  ]")
    lines.append("}")
    path.write_text("\n".join(lines) + "\n", encoding="utf-8")


def main():
    entries = customer_entries()
    special_cases(entries)
    cancellation_windows(entries)
    documented_shape(entries)
    real_answers(entries)
    path = pathlib.Path(__file__).with_name("sample-data.json")
    write(path, entries)
    subscriptions = sum(len(e["subscriptions"]) for e in entries)
    print(f"{path}: {len(entries)} customers, {subscriptions} subscriptions")


if __name__ == "__main__":
    main()
